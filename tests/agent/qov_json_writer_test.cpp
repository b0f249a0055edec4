// The styled text of the control messages is jsoncpp's styled stream writer's, byte for byte (tab
// indentation, texts kept as they are, a final line break): every document is checked against that writer
// itself, including the values it must leave to it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "agent/messages/qov_json.h"

namespace {

// The library's own writer with the message settings, and the final line break.
std::string LibraryText(const Json::Value& value) {
    // Tab indentation and emitUTF8 are the message settings. With emitUTF8 the library writes
    // bytes from 0x80 up as they are, not as escapes, and the code-page case in the second test
    // relies on that.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    builder["emitUTF8"] = true;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    // StreamWriter::write ends without a line break, but the message text ends with one, so one is
    // added to make the two comparable.
    out << '\n';
    return out.str();
}

Json::Value Parsed(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // No error string is collected, so a parse failure shows only as this failed expectation with
    // the text. The root is returned either way.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) << text;
    return root;
}

// A random document: every type, nesting, empty containers, texts with escapes and bytes from 0x80 up.
Json::Value RandomValue(std::mt19937& rng, int depth) {
    // Up to depth 4, all ten kinds can be drawn. From depth 5 on, only kinds 0 to 6 can be drawn,
    // which are never containers, so the recursion ends.
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 6 : 9);
    // The pieces give every escape the writer must produce, control bytes below 0x20, 0x7f, high
    // bytes and the empty string. A text joins 0 to 4 of them, so empty keys appear, and a
    // repeated key overwrites the earlier member.
    const std::string pieces[] = {"a",
                                  "Key",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\t",
                                  "\r",
                                  "\b",
                                  "\f",
                                  "/",
                                  "\xc4\xe3\xba\xc3",
                                  "\x7f",
                                  " ",
                                  "0",
                                  "",
                                  "iqn.2024-01.org.example:lun",
                                  "\x01",
                                  "\x1f"};
    auto text = [&] {
        std::string t;
        for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n)
            t += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
        return t;
    };
    switch (kind(rng)) {
        case 0:
            return Json::Value();
        case 1:
            // Signed values of either sign and wider than 32 bits. With draws 5 and 1 the value is
            // 5 − 2147483648 = −2147483643.
            return Json::Value(static_cast<Json::Int64>(
                static_cast<Json::Int64>(rng()) - (Json::Int64{1} << 31) * static_cast<Json::Int64>(rng())));
        case 2:
            // In 64 bits the shift keeps the draw's low 31 bits in bits 33 to 63. A draw with bit
            // 30 set gives a value above the Int64 range, which must be written as unsigned.
            return Json::Value(static_cast<Json::UInt64>(rng()) << 33);
        case 3: {
            // Negative zero, extremes, a long fraction, infinity and NaN leave the compared writer
            // with cases the library formats its own way, and it must match whatever the library
            // writes.
            const double reals[] = {0.0,
                                    -0.0,
                                    1.0,
                                    0.1,
                                    -2.5,
                                    1e300,
                                    1e-300,
                                    3.14159265358979,
                                    std::numeric_limits<double>::infinity(),
                                    std::nan("")};
            return Json::Value(reals[std::uniform_int_distribution<size_t>(0, std::size(reals) - 1)(rng)]);
        }
        case 4:
            return Json::Value(rng() % 2 == 0);
        case 5:
        case 6:
            return Json::Value(text());
        case 7:
            return Json::Value(Json::arrayValue);
        case 8: {
            Json::Value list(Json::arrayValue);
            for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; --n)
                list.append(RandomValue(rng, depth + 1));
            return list;
        }
        default: {
            Json::Value object(Json::objectValue);
            for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n)
                object[text()] = RandomValue(rng, depth + 1);
            return object;
        }
    }
}

}  // namespace

// The expected text shows the layout. Keys are sorted. A non-empty container opens on the line
// after " : ". Empty containers stay inline as [] and {}. Both writers must give exactly this
// text.
TEST(QovJsonWriter, HandWrittenLayout) {
    Json::Value root(Json::objectValue);
    root["error_code"] = 0;
    root["b"] = Json::Value(Json::arrayValue);
    root["a"]["x"] = "t\"ab\\";
    root["a"]["y"].append(1);
    root["a"]["y"].append(Json::Value(Json::objectValue));
    root["c"] = Json::Value(Json::objectValue);
    const std::string expected =
        "{\n"
        "\t\"a\" : \n"
        "\t{\n"
        "\t\t\"x\" : \"t\\\"ab\\\\\",\n"
        "\t\t\"y\" : \n"
        "\t\t[\n"
        "\t\t\t1,\n"
        "\t\t\t{}\n"
        "\t\t]\n"
        "\t},\n"
        "\t\"b\" : [],\n"
        "\t\"c\" : {},\n"
        "\t\"error_code\" : 0\n"
        "}\n";
    EXPECT_EQ(expected, qov::QovJsonStyledText(root));
    EXPECT_EQ(expected, LibraryText(root));
}

TEST(QovJsonWriter, SameBytesAsTheLibraryForEveryKindOfDocument) {
    // A fixed seed draws the same 3000 documents on each run, so the index printed on a failure
    // can be reproduced.
    std::mt19937 rng(20261214);
    for (int i = 0; i < 3000; ++i) {
        Json::Value root = RandomValue(rng, 0);
        // ASSERT stops at the first mismatch instead of printing thousands of failures.
        ASSERT_EQ(LibraryText(root), qov::QovJsonStyledText(root)) << "document " << i;
    }
    // Scalars and empty containers as the whole document, and bytes of the narrow code page unchanged.
    for (const Json::Value& root :
         {Json::Value(), Json::Value(7), Json::Value("\xd6\xd0\xce\xc4"), Json::Value(Json::arrayValue),
          Json::Value(Json::objectValue), Json::Value(std::string("a\0b", 3))}) {
        EXPECT_EQ(LibraryText(root), qov::QovJsonStyledText(root));
    }
}

TEST(QovJsonWriter, CommentsOfAParsedDocumentAreWrittenAsTheLibraryWritesThem) {
    // The library's reader keeps comments by default and attaches them to the values. The writer
    // under test must place the before, inline and trailing comments where the library places
    // them.
    const Json::Value root = Parsed(
        "// head\n{\"a\" : 1, // one\n \"b\" : [2, /* two */ 3],\n \"c\" : {\"d\" : \"x\"} /* tail */ }\n");
    EXPECT_EQ(LibraryText(root), qov::QovJsonStyledText(root));
}

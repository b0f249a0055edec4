/*
 * Parses a command line against a table of option rows ended by code 0 and turns it into records,
 * where code 0 marks an operand and any other code names the matched option. The argv constructor
 * walks the elements. It sends each one that starts with '-' and has more after it to
 * _ParseLongOption (second character '-') or _ParseShortOption, which append records and advance
 * the shared position by the elements they use. Both helpers set error_text and return false on
 * the first bad element, and the constructors then drop every record, so a caller sees either a
 * full list or an empty one with an error.
 */
#include "basic/bl_arg_parser.h"

#include <cstring>

namespace bl {

BlArgParser::BlArgParser(int argc, const char* const* argv, const BlArgOption* options, bool in_order) {
    // With no element past argv[0], a null argv or a null table, the parser stays empty and has no
    // error text.
    if (argc < 2 || argv == nullptr || options == nullptr) return;
    std::vector<std::string> pending;
    int i = 1;
    while (i < argc) {
        const char* element = argv[i] != nullptr ? argv[i] : "";
        // A lone "-" fails this test and is kept as an operand, as is an empty or null element.
        if (element[0] == '-' && element[1] != '\0') {
            if (std::strcmp(element, "--") == 0) {
                // The "--" itself is never recorded; the copy loop at the end takes every later
                // element verbatim.
                ++i;
                break;
            }
            // next lets an option that needs a separate argument consume the following element;
            // the helper then moves i past both.
            const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
            bool ok = element[1] == '-' ? _ParseLongOption(element, next, options, &i)
                                        : _ParseShortOption(element, next, options, &i);
            if (!ok) break;
        } else {
            if (in_order) {
                records.emplace_back(0, element);
            } else {
                pending.emplace_back(element);
            }
            ++i;
        }
    }
    if (!error_text.empty()) {
        records.clear();
        return;
    }
    // Deferred operands follow all options, and elements after "--" follow them: for "a -x b --
    // -y", where x takes no argument and in_order is off, the order is x, a, b, -y.
    for (const std::string& operand : pending) records.emplace_back(0, operand);
    for (; i < argc; ++i) records.emplace_back(0, argv[i] != nullptr ? argv[i] : "");
}

BlArgParser::BlArgParser(const char* element, const char* next, const BlArgOption* options) {
    if (element == nullptr || options == nullptr) return;
    int position = 0;
    if (element[0] == '-' && element[1] != '\0') {
        if (std::strcmp(element, "--") == 0) return;
        bool ok = element[1] == '-' ? _ParseLongOption(element, next, options, &position)
                                    : _ParseShortOption(element, next, options, &position);
        // The helper may have pushed the option's record before failing, so that record is
        // removed.
        if (!ok) records.clear();
        return;
    }
    records.emplace_back(0, element);
}

BlArgParser::~BlArgParser() = default;

int BlArgParser::GetOption(int i) const {
    if (i < 0 || i >= GetCount()) return 0;
    return records[static_cast<size_t>(i)].opt;
}

const std::string& BlArgParser::GetArgument(int i) const {
    if (i < 0 || i >= GetCount()) return error_text;
    return records[static_cast<size_t>(i)].arg;
}

bool BlArgParser::_ParseLongOption(const char* element, const char* next, const BlArgOption* options,
                                   int* position) {
    const char* name = element + 2;
    const char* equals = std::strchr(name, '=');
    // Only the part before "=" is matched: for "--out=a.txt" length is 3 and "a.txt" becomes the
    // argument.
    size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);

    const BlArgOption* found = nullptr;
    bool exact = false;
    bool ambiguous = false;
    for (const BlArgOption* row = options; row->code != 0; ++row) {
        // strncmp over length characters accepts any row whose name starts with the typed text.
        if (row->name == nullptr || std::strncmp(row->name, name, length) != 0) continue;
        // A full-length match wins at once, even after conflicting abbreviations were seen.
        if (std::strlen(row->name) == length) {
            found = row;
            exact = true;
            break;
        }
        if (found == nullptr) {
            found = row;
        } else if (row->code != found->code || row->has_arg != found->has_arg) {
            ambiguous = true;  // rows that agree in both are aliases
        }
    }
    // With rows "verbose" and "version" of different codes, "--vers" is ambiguous while
    // "--verbose" is exact.
    if (ambiguous && !exact) {
        error_text = std::string("option '") + element + "' is ambiguous";
        return false;
    }
    if (found == nullptr) {
        error_text = std::string("unrecognized option '") + element + "'";
        return false;
    }

    // The record is pushed before the argument checks, so a failure leaves it for the constructor
    // to clear.
    ++*position;
    records.emplace_back(found->code);
    if (equals != nullptr) {
        if (found->has_arg == 0) {
            error_text = std::string("option '--") + found->name + "' doesn't allow an argument";
            return false;
        }
        // An optional argument may be empty ("--opt=" gives ""), a required one may not.
        if (found->has_arg == 1 && equals[1] == '\0') {
            error_text = std::string("option '--") + found->name + "' requires an argument";
            return false;
        }
        records.back().arg = equals + 1;
        return true;
    }
    // Without "=", an optional argument never takes the next element; only a required one does,
    // and only when that element is non-empty.
    if (found->has_arg != 1) return true;
    if (next != nullptr && next[0] != '\0') {
        records.back().arg = next;
        ++*position;
        return true;
    }
    error_text = std::string("option '--") + found->name + "' requires an argument";
    return false;
}

bool BlArgParser::_ParseShortOption(const char* element, const char* next, const BlArgOption* options,
                                    int* position) {
    size_t p = 1;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(element[p]);
        const BlArgOption* found = nullptr;
        for (const BlArgOption* row = options; row->code != 0; ++row) {
            if (row->code == static_cast<int>(c)) {
                found = row;
                break;
            }
        }
        if (found == nullptr) {
            error_text = std::string("invalid option -- ") + static_cast<char>(c);
            return false;
        }
        records.emplace_back(found->code);
        ++p;
        bool finished = element[p] == '\0';
        if (finished) ++*position;

        // Any option with an argument takes the rest of the cluster: "-ofile" gives o the argument
        // "file".
        if (found->has_arg != 0 && !finished) {
            records.back().arg = element + p;  // the rest of the cluster is the argument
            ++*position;
            return true;
        }
        // The cluster is finished here, so a required argument must be the next element: "-o file"
        // advances position twice.
        if (found->has_arg == 1) {
            if (next != nullptr && next[0] != '\0') {
                records.back().arg = next;
                ++*position;
                return true;
            }
            error_text = std::string("option requires an argument -- ") + static_cast<char>(c);
            return false;
        }
        // Otherwise the next character is parsed as another option, so "-abc" yields three records
        // when a and b take no argument.
        if (finished) return true;
    }
}

}  // namespace bl

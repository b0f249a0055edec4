// Arbitrary bytes as a command line: the first byte picks the option table, the rest is split at zero bytes
// into the elements after the program path. Parsing must end in records or in one error text, never a
// crash; with and without the in-order flag the same options and operands come out in the same order, an
// option with a required argument always has one, an option without none, and every operand is an element
// of the command line. Each element is also parsed alone, as the single-element constructor does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "basic/bl_arg_parser.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The agent's options, with the long forms its usage text advertises as aliases.
const bl::BlArgOption kAgentOptions[] = {
    {'h', "help", 0},
    {'v', "version", 0},
    {'d', "config directory", 1},
    {'f', "config file name", 1},
    {'d', "directory", 1},
    {'f', "file", 1},
    {0, nullptr, 0},
};

// Rows that stress the matching: optional arguments, an alias, names that are prefixes of others, a name
// holding "=", an empty name, a row without a long form, codes outside the plain characters.
const bl::BlArgOption kTrickyOptions[] = {
    {'a', "all", 0},     {'a', "al", 0},
    {'b', "alpha", 1},   {'o', "output", 2},
    {'O', "out", -1},    {'e', "eq=name", 1},
    {'E', "", 0},        {'x', nullptr, 0},
    {'-', "dash", 0},    {0xE9, "\xC3\xA9t\xC3\xA9", 1},
    {-5, "negative", 0}, {'h', "help", 0},
    {0, nullptr, 0},
};

const bl::BlArgOption* const kTables[] = {kAgentOptions, kTrickyOptions};

struct Item {
    int opt;
    std::string arg;
};

std::vector<Item> Records(const bl::BlArgParser& parser) {
    std::vector<Item> items;
    for (int i = 0; i < parser.GetCount(); ++i)
        items.push_back(Item{parser.GetOption(i), parser.GetArgument(i)});
    return items;
}

std::vector<Item> Only(const std::vector<Item>& items, bool options) {
    std::vector<Item> out;
    for (const Item& item : items)
        if ((item.opt != 0) == options) out.push_back(item);
    return out;
}

bool Same(const std::vector<Item>& a, const std::vector<Item>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].opt != b[i].opt || a[i].arg != b[i].arg) return false;
    return true;
}

bool KnownError(const std::string& text) {
    for (const char* start :
         {"option '", "unrecognized option '", "invalid option -- ", "option requires an argument -- "})
        if (text.compare(0, std::strlen(start), start) == 0) return true;
    return false;
}

// What the table says of a code's argument: 0 none, 1 required, 2 optional, -1 rows disagree or no row.
int ArgumentRule(const bl::BlArgOption* table, int code) {
    int rule = -2;
    for (const bl::BlArgOption* row = table; row->code != 0; ++row) {
        if (row->code != code) continue;
        int this_rule = row->has_arg == 0 ? 0 : row->has_arg == 1 ? 1 : 2;
        rule = rule == -2 || rule == this_rule ? this_rule : -1;
    }
    return rule == -2 ? -1 : rule;
}

void CheckRecords(const bl::BlArgParser& parser, const bl::BlArgOption* table,
                  const std::set<std::string>& elements) {
    if (!parser.GetError().empty()) {
        Check(KnownError(parser.GetError()));
        Check(parser.GetCount() == 0 && parser.GetOption(0) == 0);
        Check(&parser.GetArgument(0) == &parser.GetError());
        return;
    }
    Check(parser.GetOption(-1) == 0 && parser.GetOption(parser.GetCount()) == 0);
    Check(parser.GetArgument(parser.GetCount()).empty());
    for (const Item& item : Records(parser)) {
        if (item.opt == 0) {
            Check(elements.count(item.arg) != 0);
            continue;
        }
        bool known = false;
        for (const bl::BlArgOption* row = table; row->code != 0; ++row)
            known = known || row->code == item.opt;
        Check(known);
        const int rule = ArgumentRule(table, item.opt);
        if (rule == 0) Check(item.arg.empty());
        if (rule == 1) Check(!item.arg.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bl::BlArgOption* table = kTables[data[0] % 2];
    std::vector<std::string> elements;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    while (at <= rest.size() && !rest.empty()) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        elements.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::vector<const char*> argv = {"qov_win_agent"};
    for (const std::string& element : elements) argv.push_back(element.c_str());
    const int argc = static_cast<int>(argv.size());

    bl::BlArgParser in_place(argc, argv.data(), table, false);
    bl::BlArgParser in_order(argc, argv.data(), table, true);
    const std::set<std::string> known(elements.begin(), elements.end());
    CheckRecords(in_place, table, known);
    CheckRecords(in_order, table, known);
    Check(in_place.GetError() == in_order.GetError());
    const std::vector<Item> moved = Records(in_place);
    const std::vector<Item> kept = Records(in_order);
    Check(Same(Only(moved, true), Only(kept, true)));
    Check(Same(Only(moved, false), Only(kept, false)));
    // Without the in-order flag every option comes before every operand.
    bool operand_seen = false;
    for (const Item& item : moved) {
        Check(!(operand_seen && item.opt != 0));
        operand_seen = operand_seen || item.opt == 0;
    }

    for (size_t i = 0; i < elements.size(); ++i) {
        const char* next = i + 1 < elements.size() ? elements[i + 1].c_str() : nullptr;
        bl::BlArgParser single(elements[i].c_str(), next, table);
        CheckRecords(single, table, known);
        const std::string& element = elements[i];
        if (element == "--") {
            Check(single.GetCount() == 0 && single.GetError().empty());
        } else if (element.size() < 2 || element[0] != '-') {
            Check(single.GetCount() == 1 && single.GetOption(0) == 0 && single.GetArgument(0) == element);
        }
    }
    return 0;
}

#pragma once
// bl::BlArgParser: turns a command line into an ordered list of parsed items against a table of options,
// following the familiar long-option convention (clusters of short options, long options with "=" or a
// separate argument, unambiguous abbreviations, "--" ending the options). It parses completely in its
// constructor, prints nothing and keeps an error text instead of raising anything.
#include <string>
#include <vector>

namespace bl {

// One row of an option table; the row with code 0 ends the table. The table is read only while the
// parser is constructed.
struct BlArgOption {
    int code;          // the option's code, also its short option character
    const char* name;  // long name without "--"; null: no long form
    int has_arg;       // 0 none, 1 required, any other value optional
};

class BlArgParser {
  public:
    struct Record {
        Record() = default;
        explicit Record(int code) : opt(code) {}
        Record(int code, const std::string& text) : opt(code), arg(text) {}
        int opt = 0;      // option code; 0 marks an operand
        std::string arg;  // the option's argument or the operand's text
    };

    // Skips argv[0]. Without in_order, operands are listed after all options; with it they stay where they
    // stood. Elements after "--" always come last.
    BlArgParser(int argc, const char* const* argv, const BlArgOption* options, bool in_order);
    // Parses one element, with the following element (or null) available as a separate argument.
    BlArgParser(const char* element, const char* next, const BlArgOption* options);
    ~BlArgParser();

    int GetCount() const { return static_cast<int>(records.size()); }
    // 0 for an index out of range.
    int GetOption(int i) const;
    // For an index out of range: the error text (empty after a successful parse).
    const std::string& GetArgument(int i) const;
    const std::string& GetError() const { return error_text; }

  private:
    bool _ParseLongOption(const char* element, const char* next, const BlArgOption* options, int* position);
    bool _ParseShortOption(const char* element, const char* next, const BlArgOption* options, int* position);

    std::string error_text;
    std::vector<Record> records;
};

}  // namespace bl

#pragma once
// Number <-> text converters of the settings files and the control messages.
//
// ToString: the decimal text of an integer (a minus sign for negatives, no leading zeros, no grouping); a
// flag gives "0" or "1".
// FromString: integers skip leading white space, read an optional sign and decimal digits and stop at the
// first other byte ("12abc" gives 12, " 42 " 42, "0x10" 0); a text that does not begin with a number gives 0;
// a number beyond the type's range gives its largest or smallest value. A flag reads the leading number
// ("1" true, "0" or no number false; any other number true). A std::string gets the first run of non-blank
// bytes ("" for an empty or blank text).
// The two-argument form stores the result into the target and reports true.
#include <limits>
#include <string>
#include <type_traits>

namespace bl {

namespace convert_detail {
long long ParseSaturated(const std::string& text, long long min, long long max);
std::string FirstToken(const std::string& text);
}  // namespace convert_detail

template <typename T>
std::string ToString(const T& value) {
    static_assert(std::is_integral<T>::value, "ToString converts integers and flags");
    if constexpr (std::is_same<T, bool>::value) {
        return value ? "1" : "0";
    } else {
        return std::to_string(value);
    }
}

template <typename T>
T FromString(const std::string& text) {
    if constexpr (std::is_same<T, std::string>::value) {
        return convert_detail::FirstToken(text);
    } else if constexpr (std::is_same<T, bool>::value) {
        return convert_detail::ParseSaturated(text, -1, 1) != 0;
    } else {
        static_assert(std::is_integral<T>::value && std::is_signed<T>::value,
                      "FromString reads signed integers, flags and texts");
        return static_cast<T>(convert_detail::ParseSaturated(text, std::numeric_limits<T>::min(),
                                                             std::numeric_limits<T>::max()));
    }
}

template <typename T>
bool FromString(const std::string& text, T& value) {
    value = FromString<T>(text);
    return true;
}

}  // namespace bl

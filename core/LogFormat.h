#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

// A printf-style log format checked at compile time against the types of the
// arguments that go with it, so that a line can never be lost to a format
// that does not match its arguments.
//
// The accepted subset is what {fmt}'s sprintf formats without fail: flags
// "-+ #0", a width and a precision (digits or "*", which takes an int),
// the length modifiers hh h l ll j z t L on numbers, and the conversions
//   d i u o x X c   an integer, bool, character or unscoped enumeration
//   f F e E g G a A a float or double
//   s               a C string, character array, std::string or std::string_view
//   p               any pointer or nullptr
//   %%              no argument
// Argument sizes need not match the length modifier: the formatter converts.
// Positional arguments ("%1$d") and "%n" are refused.
namespace logformat {

enum class ArgKind { Integer, Float, String, Pointer, Other };

template <typename T> constexpr ArgKind KindOf()
{
    using U = std::remove_cvref_t<T>;
    using Element = std::remove_cv_t<std::remove_extent_t<U>>;
    if constexpr (std::is_array_v<U> && std::is_same_v<Element, char>) {
        return ArgKind::String;
    } else if constexpr (
        std::is_same_v<U,
            std::
                string> || std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return ArgKind::String;
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
        return ArgKind::Pointer;
    } else if constexpr (std::is_floating_point_v<U>) {
        return ArgKind::Float;
    } else if constexpr (std::is_integral_v<U>) {
        return ArgKind::Integer;
    } else if constexpr (std::is_enum_v<U> && std::is_convertible_v<U, int>) {
        return ArgKind::Integer;
    } else {
        return ArgKind::Other;
    }
}

// What is wrong with a format, or None.
enum class FormatError {
    None,
    TooFewArguments,
    TooManyArguments,
    ArgumentDoesNotMatchConversion,
    StarNeedsAnIntArgument,
    UnknownConversion,
    LengthModifierOnANonNumber,
    NumberTooBig,
    UnterminatedConversion,
};

constexpr bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the digits at format[i], moving i past them; false when the number
// would not fit an int (the formatter refuses it).
constexpr bool SkipNumber(std::string_view format, size_t& i)
{
    long long value = 0;
    while (i < format.size() && IsDigit(format[i])) {
        value = value * 10 + (format[i] - '0');
        if (value > 2147483647LL) {
            return false;
        }
        ++i;
    }
    return true;
}

constexpr FormatError Check(std::string_view format, const ArgKind* kinds, size_t count)
{
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i++] != '%') {
            continue;
        }
        if (i < format.size() && format[i] == '%') {
            ++i;
            continue;
        }
        while (i < format.size()
            && (format[i] == '-' || format[i] == '+' || format[i] == ' ' || format[i] == '#'
                || format[i] == '0')) {
            ++i;
        }
        // A width and a precision, each digits or "*".
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (i >= format.size() || format[i] != '.') {
                    break;
                }
                ++i;
            }
            if (i < format.size() && format[i] == '*') {
                ++i;
                if (next >= count) {
                    return FormatError::TooFewArguments;
                }
                if (kinds[next++] != ArgKind::Integer) {
                    return FormatError::StarNeedsAnIntArgument;
                }
            } else if (!SkipNumber(format, i)) {
                return FormatError::NumberTooBig;
            }
            if (part == 0 && i < format.size() && format[i] == '$') {
                return FormatError::UnknownConversion;
            }
        }
        bool hasLength = false;
        while (i < format.size()
            && (format[i] == 'h' || format[i] == 'l' || format[i] == 'j' || format[i] == 'z'
                || format[i] == 't' || format[i] == 'L')) {
            hasLength = true;
            ++i;
        }
        if (i >= format.size()) {
            return FormatError::UnterminatedConversion;
        }
        ArgKind wanted = ArgKind::Other;
        switch (format[i++]) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            wanted = ArgKind::Integer;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            wanted = ArgKind::Float;
            break;
        case 'c':
            if (hasLength) {
                return FormatError::LengthModifierOnANonNumber;
            }
            wanted = ArgKind::Integer;
            break;
        case 's':
        case 'p':
            if (hasLength) {
                return FormatError::LengthModifierOnANonNumber;
            }
            wanted = format[i - 1] == 's' ? ArgKind::String : ArgKind::Pointer;
            break;
        default:
            return FormatError::UnknownConversion;
        }
        if (next >= count) {
            return FormatError::TooFewArguments;
        }
        if (kinds[next++] != wanted) {
            return FormatError::ArgumentDoesNotMatchConversion;
        }
    }
    return next == count ? FormatError::None : FormatError::TooManyArguments;
}

template <typename... Args> constexpr FormatError CheckFor(std::string_view format)
{
    constexpr std::array<ArgKind, sizeof...(Args)> kinds {KindOf<Args>()...};
    return Check(format, kinds.data(), kinds.size());
}

// Not constexpr on purpose: reaching one of these while the compiler checks a
// format stops the build, and the compiler names the function in its message.
void LogFormatError_TooFewArguments();
void LogFormatError_TooManyArguments();
void LogFormatError_ArgumentDoesNotMatchConversion();
void LogFormatError_StarNeedsAnIntArgument();
void LogFormatError_UnknownConversion();
void LogFormatError_LengthModifierOnANonNumber();
void LogFormatError_NumberTooBig();
void LogFormatError_UnterminatedConversion();

constexpr void Report(FormatError error)
{
    switch (error) {
    case FormatError::None:
        return;
    case FormatError::TooFewArguments:
        LogFormatError_TooFewArguments();
        return;
    case FormatError::TooManyArguments:
        LogFormatError_TooManyArguments();
        return;
    case FormatError::ArgumentDoesNotMatchConversion:
        LogFormatError_ArgumentDoesNotMatchConversion();
        return;
    case FormatError::StarNeedsAnIntArgument:
        LogFormatError_StarNeedsAnIntArgument();
        return;
    case FormatError::UnknownConversion:
        LogFormatError_UnknownConversion();
        return;
    case FormatError::LengthModifierOnANonNumber:
        LogFormatError_LengthModifierOnANonNumber();
        return;
    case FormatError::NumberTooBig:
        LogFormatError_NumberTooBig();
        return;
    case FormatError::UnterminatedConversion:
        LogFormatError_UnterminatedConversion();
        return;
    }
}

} // namespace logformat

// The format parameter of a log call: built only from a constant format that
// suits Args, so a call whose arguments do not match does not compile.
template <typename... Args> class LogFormat {
public:
    consteval LogFormat(const char* text)
        : m_text(text)
    {
        logformat::Report(logformat::CheckFor<Args...>(std::string_view(text)));
    }

    const char* text() const { return m_text; }

private:
    const char* m_text;
};

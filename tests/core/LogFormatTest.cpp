#include "core/LogFormat.h"

#include <fmt/printf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using logformat::CheckFor;
using logformat::FormatError;

enum Plain { kPlainValue = 3 };
enum class Scoped { Value };

// The check runs when a log call compiles; these show it is a constant expression.
static_assert(CheckFor<int, const char*>("%d %s") == FormatError::None);
static_assert(CheckFor<int>("%s") == FormatError::ArgumentDoesNotMatchConversion);

// Whether the formatter turns `format` with `args` into a line without throwing.
template <typename... Args> bool Formats(const char* format, const Args&... args)
{
    try {
        (void)fmt::sprintf(format, args...);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Every accepted format also formats at run time, to the text printf would give.
TEST(LogFormat, AcceptedFormatsFormatLikePrintf)
{
    const char text[] = "arr";
    int value = 0;
    struct Case {
        FormatError check;
        bool formats;
        std::string expected;
        std::string actual;
    };
    auto run = [](const char* format, const auto&... args) {
        Case c {CheckFor<std::remove_cvref_t<decltype(args)>...>(format), Formats(format, args...), "", ""};
        if (c.formats) {
            c.actual = fmt::sprintf(format, args...);
        }
        return c;
    };
    struct Row {
        Case c;
        const char* expected;
    };
    const Row rows[] = {
        {run("plain 100%%"), "plain 100%"},
        {run("%d %i %u %o %x %X", -1, 2, 3u, 8, 255, 255), "-1 2 3 10 ff FF"},
        {run("%zu %lld %lu %hhd %08x", size_t(7), 9LL, 5UL, 300, 0xabcu), "7 9 5 44 00000abc"},
        {run("%d %d %c", true, kPlainValue, 'A'), "1 3 A"},
        {run("%.1f %5.2f %e %g %Lf", 1.25, 2.5f, 1.0, 0.5, 1.0L), "1.2  2.50 1.000000e+00 0.5 1.000000"},
        {run("%s %s %s %s %-4s|", "lit", std::string("str"), std::string_view("view"), text,
             static_cast<const char*>("cp")),
            "lit str view arr cp  |"},
        {run("%*d|%.*s|%-*d|", 3, 7, 2, "abc", 3, 1), "  7|ab|1  |"},
        {run("%+d % d %#x %05d", 5, 5, 16, 42), "+5  5 0x10 00042"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.c.check, FormatError::None) << row.expected;
        EXPECT_TRUE(row.c.formats) << row.expected;
        EXPECT_EQ(row.c.actual, row.expected);
    }
    // Any pointer goes to %p; only its shape is fixed.
    EXPECT_EQ((CheckFor<int*, void*, std::nullptr_t>("%p %p %p")), FormatError::None);
    EXPECT_TRUE(Formats("%p", static_cast<void*>(&value)));
}

// What the check refuses; where the formatter would throw at run time, the
// line would have been lost.
TEST(LogFormat, RefusesFormatsThatDoNotSuitTheirArguments)
{
    struct Row {
        FormatError check;
        FormatError expected;
        bool formatterThrows;
        const char* what;
    };
    auto row = [](FormatError expected, const char* format, const auto&... args) {
        return Row {CheckFor<std::remove_cvref_t<decltype(args)>...>(format), expected,
            !Formats(format, args...), format};
    };
    const Row rows[] = {
        row(FormatError::ArgumentDoesNotMatchConversion, "device %d (error: %s)", 1, 23),
        row(FormatError::ArgumentDoesNotMatchConversion, "%d", "text"),
        row(FormatError::ArgumentDoesNotMatchConversion, "%d", std::string("text")),
        row(FormatError::ArgumentDoesNotMatchConversion, "%d", 2.5),
        row(FormatError::ArgumentDoesNotMatchConversion, "%f", 5),
        row(FormatError::ArgumentDoesNotMatchConversion, "%p", 5),
        row(FormatError::ArgumentDoesNotMatchConversion, "%c", "x"),
        row(FormatError::ArgumentDoesNotMatchConversion, "%s", 'x'),
        row(FormatError::TooFewArguments, "%d %d", 1),
        row(FormatError::TooFewArguments, "%*d", 1),
        row(FormatError::StarNeedsAnIntArgument, "%.*s", "a", "b"),
        row(FormatError::UnknownConversion, "%q", 1),
        row(FormatError::UnknownConversion, "%'d", 1),
        row(FormatError::UnknownConversion, "%n", 1),
        row(FormatError::UnterminatedConversion, "50%", 1),
        row(FormatError::NumberTooBig, "%99999999999d", 1),
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.check, r.expected) << r.what;
        EXPECT_TRUE(r.formatterThrows) << r.what << " would have lost its line";
    }

    // Refused although the formatter copes: they are not what printf means.
    EXPECT_EQ((CheckFor<bool>("%s")), FormatError::ArgumentDoesNotMatchConversion);
    EXPECT_EQ((CheckFor<void*>("%s")), FormatError::ArgumentDoesNotMatchConversion);
    EXPECT_EQ((CheckFor<int>("%1$d")), FormatError::UnknownConversion);
    EXPECT_EQ((CheckFor<const char*>("%ls")), FormatError::LengthModifierOnANonNumber);
    EXPECT_EQ((CheckFor<int, int>("%d")), FormatError::TooManyArguments);
    EXPECT_EQ((CheckFor<Scoped>("%d")), FormatError::ArgumentDoesNotMatchConversion);
}

} // namespace

#pragma once

// Where a check was made: the caller's file, line and function, taken by
// default arguments as std::source_location::current() would (clang 14 has
// no std::source_location with libstdc++ 12, and the fuzz build uses it).
struct CallSite {
    const char* file;
    unsigned line;
    const char* function;
};

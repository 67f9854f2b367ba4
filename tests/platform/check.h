/*
 * Test functions are collected into one list during static initialization, then run in order of
 * registration, with failed checks counted in one shared state. TEST_CASE defines a function plus
 * a static Register object whose constructor appends it to the list. runAll sets the current case
 * name so fail can label its output, and compares the failure count before and after each case to
 * print PASS or FAIL. REQUIRE and SKIP leave a case by throwing Abort or Skipped, which runAll
 * catches; any other exception is counted as a failure.
 */
#pragma once

// A tiny test harness for the platform layer's tests. They are plain C++ because they are
// also cross-built for Windows, where neither Qt nor a test framework is available.
//
//   TEST_CASE(name) { CHECK(cond); CHECK_EQ(a, b); REQUIRE(cond); }
//   int main() { return marlune::test::runAll(); }
//
// CHECK records a failure and goes on; REQUIRE ends the current case. SKIP ends the
// current case as skipped (something the system under test cannot show here); a run with
// skips still passes, and the reason is printed.

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace marlune::test {

struct Case {
    const char* name;
    void (*fn)();
};

// A function-local static, so a Register in another translation unit finds the vector already
// built, whatever the order of static initialization.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

struct Register {
    Register(const char* name, void (*fn)()) { cases().push_back({name, fn}); }
};

struct State {
    int failures = 0;
    // Empty until runAll sets it, so a failure reported outside any case prints an empty name.
    const char* current = "";
};

inline State& state() {
    static State s;
    return s;
}

struct Abort {};
struct Skipped {
    std::string reason;
};

// Escapes quotes and backslashes with a backslash and control bytes as \xNN, so a"b shows as
// "a\"b". A result longer than 200 characters is cut to 200 and followed by the input's byte
// count.
inline std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() > 200) {
        out = out.substr(0, 200) + "…(" + std::to_string(s.size()) + " bytes)";
    }
    return out + "\"";
}

// The first matching branch is chosen at compile time: text is quoted, enums print their
// underlying number (so an enum class without operator<< still shows), streamable values use <<,
// and anything else prints a placeholder.
template <typename T> std::string show(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quoted(std::string_view(v));
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<long long>(v));
    } else if constexpr (requires(std::ostream & o) { o << v; }) {
        std::ostringstream o;
        o << v;
        return o.str();
    } else {
        return "(value)";
    }
}

// Partial ordering prefers this overload for vectors, so CHECK_EQ on vectors prints each element,
// as in ["a", "b"].
template <typename T> std::string show(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += (i ? ", " : "") + show(v[i]);
    }
    return out + "]";
}

inline void fail(const char* file, int line, const std::string& what) {
    ++state().failures;
    std::fprintf(stderr, "FAIL %s (%s:%d): %s\n", state().current, file, line, what.c_str());
    std::fflush(stderr);
}

inline int runAll() {
    int skipped = 0;
    for (const auto& c : cases()) {
        state().current = c.name;
        // Failures are counted across all cases, so this case's result comes from whether the
        // count grew past this value.
        const int before = state().failures;
        try {
            c.fn();
        } catch (const Abort&) {
            // reported by REQUIRE
        } catch (const Skipped& s) {
            ++skipped;
            std::printf("SKIP %s: %s\n", c.name, s.reason.c_str());
            // Skips the PASS/FAIL line, so a skipped case prints only SKIP. Failures recorded
            // before the SKIP still count toward the exit status.
            continue;
        } catch (const std::exception& e) {
            // __FILE__ and __LINE__ here name this header, not the test that threw.
            fail(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            fail(__FILE__, __LINE__, "unexpected exception");
        }
        std::printf("%s %s\n", state().failures == before ? "PASS" : "FAIL", c.name);
        std::fflush(stdout);
    }
    std::printf("%zu cases, %d failed checks, %d skipped\n", cases().size(), state().failures, skipped);
    // Skipped cases do not affect the result; only failed checks make it 1.
    return state().failures == 0 ? 0 : 1;
}

} // namespace marlune::test

// The second level makes MARLUNE_CAT expand its arguments before pasting them.
#define MARLUNE_CAT2(a, b) a##b
#define MARLUNE_CAT(a, b) MARLUNE_CAT2(a, b)

// name must be an identifier that is unique in its translation unit, because it names both the
// function and register_<name>.
#define TEST_CASE(name)                                                                                      \
    static void name();                                                                                      \
    static const ::marlune::test::Register MARLUNE_CAT(register_, name)(#name, &name);                       \
    static void name()

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            ::marlune::test::fail(__FILE__, __LINE__, "CHECK(" #cond ")");                                   \
        }                                                                                                    \
    } while (0)

#define REQUIRE(cond)                                                                                        \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            ::marlune::test::fail(__FILE__, __LINE__, "REQUIRE(" #cond ")");                                 \
            throw ::marlune::test::Abort{};                                                                  \
        }                                                                                                    \
    } while (0)

// Each operand is evaluated once and bound to a const reference, which keeps a temporary alive
// until the comparison and the message are done.
#define CHECK_EQ(a, b)                                                                                       \
    do {                                                                                                     \
        const auto& check_a_ = (a);                                                                          \
        const auto& check_b_ = (b);                                                                          \
        if (!(check_a_ == check_b_)) {                                                                       \
            ::marlune::test::fail(__FILE__, __LINE__,                                                        \
                                  "CHECK_EQ(" #a ", " #b "): " + ::marlune::test::show(check_a_) +           \
                                      " != " + ::marlune::test::show(check_b_));                             \
        }                                                                                                    \
    } while (0)

// The reason initializes Skipped::reason, which runAll prints after SKIP and the case name.
#define SKIP(reason)                                                                                         \
    throw ::marlune::test::Skipped {                                                                         \
        reason                                                                                               \
    }

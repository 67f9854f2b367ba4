// Command-line arguments: the host's conversion of its own command line to UTF-8, and the
// quoting this layer uses when it builds a command line for another program.

#include "check.h"
#include "platform/win/host_support.h"
#include "test_support.h"
#include "win_test_support.h"

#include <filesystem>

using namespace marlune;
using namespace marlune::test;
namespace win = marlune::platform::win;

using V = std::vector<std::string>;

TEST_CASE(command_line_split_and_converted) {
    struct Row {
        const wchar_t* line;
        V expected;
    };
    const Row rows[] = {
        {L"prog.exe", {}},
        {L"prog.exe a b", {"a", "b"}},
        {L"\"C:\\Program Files\\prog.exe\" --x", {"--x"}},
        {L"prog.exe \"two words\" tail", {"two words", "tail"}},
        {L"prog.exe \"\"", {""}},
        {L"prog.exe a\\\\b c\\d", {"a\\\\b", "c\\d"}},             // backslashes alone stay
        {L"prog.exe a\\\"b", {"a\"b"}},                            // \" is a quote
        {L"prog.exe a\\\\\\\"b", {"a\\\"b"}},                      // \\\" is a backslash and a quote
        {L"prog.exe \"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}}, // trailing backslash inside quotes
        {L"prog.exe \"un closed", {"un closed"}},
        {L"prog.exe Tiếng Việt", {"Tiếng", "Việt"}},
        {L"prog.exe \U0001F600", {"\xF0\x9F\x98\x80"}}, // emoji: a surrogate pair
        {L"prog.exe a\xD800z ok", {"", "ok"}},          // lone high surrogate
        {L"prog.exe \xDC00 ok", {"", "ok"}},            // lone low surrogate
        {L"prog.exe \xDE00\xD83D ok", {"", "ok"}},      // pair in the wrong order
    };
    for (const auto& row : rows) {
        CHECK_EQ(win::argumentsOf(row.line), row.expected);
    }
}

TEST_CASE(an_argument_is_cut_at_32767_units) {
    const std::wstring head = L"prog.exe ";
    CHECK_EQ(win::argumentsOf((head + std::wstring(32767, L'x')).c_str()), V{std::string(32767, 'x')});
    CHECK_EQ(win::argumentsOf((head + std::wstring(32768, L'y') + L" z").c_str()),
             (V{std::string(32767, 'y'), "z"}));
    // A pair split by the cut leaves a lone surrogate: the argument is not valid UTF-16.
    CHECK_EQ(win::argumentsOf((head + std::wstring(32766, L'x') + L"\U0001F600").c_str()), V{""});
    // Three-byte characters: the limit counts UTF-16 units, not bytes.
    const auto viet = win::argumentToUtf8(std::wstring(40000, L'ệ'));
    CHECK_EQ(viet.size(), static_cast<std::size_t>(32767 * 3));
}

namespace {

// Arguments that a careless quoting rule would split, merge or change.
const V kTricky = {
    "",
    "plain",
    "two words",
    "\"",
    "\"\"",
    "quote\"inside",
    "\\",
    "\\\\",
    "end\\",
    "end\\\\",
    "space then\\",
    "\\\"",
    "a\\\\\"b",
    "C:\\Program Files\\Marlune POS\\",
    "\\\\server\\share\\dir\\",
    "tab\there",
    "line\nbreak",
    "\"C:\\Program Files\\pos.exe\"",
    "& calc.exe",
    "\" & calc.exe & \"",
    "%PATH% ^ | < >",
    "Tiếng Việt ✔ · …",
    "\xF0\x9F\x98\x80",
};

std::vector<std::wstring> widened(const V& v) {
    std::vector<std::wstring> out;
    for (const auto& s : v) {
        out.push_back(win::widen(s));
    }
    return out;
}

} // namespace

TEST_CASE(quoted_arguments_split_back_unchanged) {
    const std::wstring line = win::buildCommandLine(L"C:\\Program Files\\prog.exe", widened(kTricky));
    CHECK_EQ(win::argumentsOf(line.c_str()), kTricky);
    // One at a time too, so an argument cannot lean on its neighbours.
    for (const auto& a : kTricky) {
        const std::wstring one = win::buildCommandLine(L"prog.exe", {win::widen(a)});
        CHECK_EQ(win::argumentsOf(one.c_str()), V{a});
    }
}

TEST_CASE(plain_arguments_are_left_bare) {
    CHECK_EQ(win::narrow(win::quoteArgument(L"--flag=value")), std::optional<std::string>("--flag=value"));
    CHECK_EQ(win::narrow(win::quoteArgument(L"a\\b")), std::optional<std::string>("a\\b"));
    CHECK_EQ(win::narrow(win::quoteArgument(L"")), std::optional<std::string>("\"\""));
    CHECK_EQ(win::narrow(win::quoteArgument(L"a b\\")), std::optional<std::string>("\"a b\\\\\""));
}

TEST_CASE(a_program_name_with_a_quote_is_refused) {
    bool threw = false;
    try {
        win::buildCommandLine(L"C:\\a\"b.exe", {});
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    CHECK(threw);
}

TEST_CASE(a_started_program_receives_the_arguments_unchanged) {
    // Through CreateProcessW into a real process that reads its own command line.
    const auto out = std::filesystem::temp_directory_path() /
                     fsPath("marlune-args-" + std::to_string(::GetCurrentProcessId()));
    std::vector<std::wstring> args = {L"--write-args", out.wstring()};
    for (const auto& a : widened(kTricky)) {
        args.push_back(a);
    }
    CHECK_EQ(win::runAndWait(ownPath(), args, 30000), std::optional<std::uint32_t>(0));
    CHECK_EQ(readAll(out), joinArguments(kTricky));
    std::filesystem::remove(out);
}

TEST_CASE(utf8_conversions_are_strict) {
    CHECK(!win::narrow(std::wstring(1, L'\xD800')).has_value());
    bool threw = false;
    try {
        win::widen("\xC3\x28"); // invalid UTF-8
    } catch (const std::runtime_error&) {
        threw = true;
    }
    CHECK(threw);
    CHECK_EQ(win::narrow(win::widen("Tiếng Việt \xF0\x9F\x98\x80")),
             std::optional<std::string>("Tiếng Việt \xF0\x9F\x98\x80"));
}

int main() {
    const auto args = win::processArguments();
    if (!args.empty() && args[0] == "--write-args") {
        writeWhole(fsPath(args.at(1)), joinArguments(V(args.begin() + 2, args.end())));
        return 0;
    }
    return runAll();
}

// The start-with-Windows entry's reg.exe commands: plain data, built on every system so
// that the exact arguments are checked wherever the tests run.

#include "platform/platform.h"

namespace marlune::platform {

namespace {
const char* const kRunKeyArgument = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const kRunValueName = "MarlunePOSServer";
} // namespace

std::vector<std::string> startEntryRegAdd(const std::string& executable) {
    if (executable.empty() || executable.find('"') != std::string::npos) {
        return {};
    }
    return {"add", kRunKeyArgument,          "/v", kRunValueName, "/t", "REG_SZ",
            "/d",  "\"" + executable + "\"", "/f"};
}

std::vector<std::string> startEntryRegDelete() {
    return {"delete", kRunKeyArgument, "/v", kRunValueName, "/f"};
}

std::vector<std::string> startEntryRegQuery() {
    return {"query", kRunKeyArgument, "/v", kRunValueName};
}

} // namespace marlune::platform

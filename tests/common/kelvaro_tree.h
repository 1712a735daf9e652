#pragma once
// The real kelvaro in an install tree a test lays out: <bin>/kelvaro beside
// its data, interface texts and plug-in list. The test target defines
// KELVARO_PATH and INSTALL_DATA (tests/CMakeLists.txt).
#include <filesystem>
#include <string>
#include <system_error>

namespace testutil {

// Makes bin and fills it; gives the path of its kelvaro. The program is
// hard-linked where the file system allows, else copied.
inline std::string LayOutKelvaro(const std::string &bin) {
    namespace fs = std::filesystem;
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(KELVARO_PATH, bin + "/kelvaro", ec);
    if (ec) fs::copy_file(KELVARO_PATH, bin + "/kelvaro");
    fs::copy(INSTALL_DATA "/data", bin + "/data", fs::copy_options::recursive);
    fs::copy(INSTALL_DATA "/ZUDData", bin + "/ZUDData", fs::copy_options::recursive);
    fs::copy_file(INSTALL_DATA "/plugins.ini", bin + "/plugins.ini");
    return bin + "/kelvaro";
}

} // namespace testutil

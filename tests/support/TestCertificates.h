#pragma once
// A throw-away test CA and server certificates signed by it (EC P-256, valid two days), made with the openssl
// command in a temporary folder. Only tests trust this CA.
#include <filesystem>
#include <string>

#include "support/TempFolder.h"

namespace Merrowgate::Testing {

class TestCertificates {
public:
    // Throws std::runtime_error when openssl is missing or fails.
    TestCertificates();
    const std::filesystem::path& CaFile() const { return caFile_; }
    // Issues a server certificate for the subject alternative names, e.g. "DNS:localhost,IP:127.0.0.1".
    // Returns {certificate file, key file}.
    std::pair<std::filesystem::path, std::filesystem::path> IssueServer(const std::string& name, const std::string& subjectAltNames);
    static bool IsAvailable();

private:
    void Run(const std::vector<std::string>& arguments);
    TempFolder folder_;
    std::filesystem::path caFile_;
    std::filesystem::path caKey_;
};

} // namespace Merrowgate::Testing

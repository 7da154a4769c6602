/*
 * Drives the openssl command to build a small certificate chain. The constructor makes the
 * self-signed CA, and IssueServer then signs server certificates with that CA's key. All keys,
 * requests, certificates and the log lie in the temporary folder, so the returned paths are good
 * only while the object lives.
 */
#include "support/TestCertificates.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/ChildProcess.h"

namespace Merrowgate::Testing {

namespace {
constexpr const char* OpenSsl = "/usr/bin/openssl";
}

bool TestCertificates::IsAvailable() { return std::filesystem::exists(OpenSsl); }

// Reads the output to its end before stopping the process. No exit status is passed on, so callers
// check that the expected file exists.
void TestCertificates::Run(const std::vector<std::string>& arguments) {
    ChildProcess process(OpenSsl, arguments, folder_ / "openssl.log");
    while (process.ReadLine(std::chrono::seconds(30))) {
    }
    process.Stop(std::chrono::seconds(30));
}

TestCertificates::TestCertificates() {
    if (!IsAvailable()) throw std::runtime_error("openssl is not installed");
    caFile_ = folder_ / "ca.pem";
    caKey_ = folder_ / "ca.key";
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey_.string(), "-out",
         caFile_.string(), "-days", "2", "-subj", "/CN=Tallowick Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    if (!std::filesystem::exists(caFile_)) throw std::runtime_error("openssl did not make the test CA");
}

std::pair<std::filesystem::path, std::filesystem::path> TestCertificates::IssueServer(const std::string& name, const std::string& subjectAltNames) {
    // The name is the stem of all four files: "relay" gives relay.key, relay.csr, relay.pem and
    // relay.ext. Use a different name for each certificate, or the earlier files are overwritten.
    auto key = folder_ / (name + ".key");
    auto request = folder_ / (name + ".csr");
    auto certificate = folder_ / (name + ".pem");
    auto extensions = folder_ / (name + ".ext");
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream out(extensions);
        out << "subjectAltName=" << subjectAltNames << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    }
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", request.string(),
         "-subj", "/CN=" + name});
    // The subject alternative names enter at signing, through the extension file; the request
    // carries only the common name.
    Run({"x509", "-req", "-in", request.string(), "-CA", caFile_.string(), "-CAkey", caKey_.string(), "-CAcreateserial", "-out",
         certificate.string(), "-days", "2", "-extfile", extensions.string()});
    if (!std::filesystem::exists(certificate)) throw std::runtime_error("openssl did not issue the server certificate");
    return {certificate, key};
}

} // namespace Merrowgate::Testing

/*
 * Holds the licence text in the program itself and derives a SHA-256 fingerprint from it. GetHash
 * runs the embedded text through Sha256Hex once and then answers from the stored result.
 */
#include "Shell/EulaContent.h"

#include <QByteArrayView>
#include <QCryptographicHash>

namespace Merrowgate::Gui {

namespace {
// The hash covers this literal byte for byte, line breaks included, so even a corrected space
// gives a new hash and makes an earlier acceptance out of date.
constexpr std::string_view LicenceText = R"(Tallowick licence agreement

1. What Tallowick does. Tallowick sends files and folders directly from your computer to another person's
computer. A coordination server helps the two computers find each other; when no direct path exists, the
files travel encrypted through a relay server. The servers do not keep your files.

2. Your files and your responsibility. You may send only files you are allowed to share. You decide what you
send and whom you send it to; check a room code before you accept an incoming transfer. You are responsible
for keeping copies of your files.

3. Privacy. The program keeps its settings, your account details and its logs in your own data folder. The
logs record what the program does, never the content of your files, your password or your keys.

4. Updates. The program may download signed updates in the background and install them when you choose to
restart.

5. No warranty. Tallowick is provided "as is", without warranty of any kind. To the extent the law allows, its
authors are not liable for any loss or damage that arises from using it, including lost or damaged data.

6. Acceptance. By choosing "Accept" you agree to these terms. If you do not agree, close the program.
)";
} // namespace

// The view points at static storage and stays valid for the whole run.
std::string_view EulaContent::Text() { return LicenceText; }

// Qt's hash, not the core's: the window asks for it before its first frame, when the core's cryptography
// library is not loaded yet (it is loaded on first use).
std::string EulaContent::Sha256Hex(std::string_view bytes) {
    // The 32-byte digest becomes 64 characters, two for each byte.
    return QCryptographicHash::hash(QByteArrayView(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string EulaContent::GetHash() {
    // Initialised on the first call, which the language makes thread-safe; callers get their own
    // copy.
    static const std::string hash = Sha256Hex(LicenceText);
    return hash;
}

} // namespace Merrowgate::Gui

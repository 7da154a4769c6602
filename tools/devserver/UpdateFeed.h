#pragma once
// The development update feed under "/updates/": a release list signed with an Ed25519 key drawn at start,
// and one test release "99.0.0" whose package holds a program "tallowick".
//
//   /updates/linux-x64/releases.linux.json(.sig)   the good feed
//   /updates/bad-signature/linux-x64/…             the list does not match its signature
//   /updates/bad-hash/linux-x64/…                  signed, but the listed SHA-256 is wrong
//   /updates/unsafe-path/linux-x64/…               signed and hashed, but the package holds "../escape"
//   /updates/dev/public-key                        the key to verify with (hex), for tests and local runs
//   /updates/dev/stats                             {"requests":N}: feed requests so far
#include "DevHttp.h"

namespace Merrowgate::DevServer {

DevHttpHandler MakeUpdateFeed();

} // namespace Merrowgate::DevServer

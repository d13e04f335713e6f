// The service API client and the client's identity on the wire: the build version, the
// platform name and the User-Agent text that every outbound request carries.
#pragma once

#include <string>
#include <string_view>

namespace tavo::api {

// ---- Identity -------------------------------------------------------------------------

// Sets the User-Agent text to buildUserAgent(version) and the client version to
// cleanVersion(version). Called once at start, before any command runs.
void SetVersion(std::string_view version);

// The User-Agent text, initially buildUserAgent("dev").
const std::string& UserAgent();
// The client version sent with the device description, initially "dev".
const std::string& ClientVersion();

// UAPrefix + PlatformName() + "/v" + cleanVersion(v).
std::string buildUserAgent(std::string_view v);
// Trimmed, one leading "v" dropped, inner white space removed; "dev" when empty.
std::string cleanVersion(std::string_view v);

// "OpenWrt", "Merlin" or "Linux", inspected anew on every call. The *At forms read the
// system files under the given root directory ("/" for the real system).
std::string PlatformName();
bool isOpenWrt();
bool isMerlin();
std::string PlatformNameAt(const std::string& root);
bool isOpenWrtAt(const std::string& root);
bool isMerlinAt(const std::string& root);

}  // namespace tavo::api

// The persisted records: their JSON forms, load rules and defaults.
//
// Reading follows Go's json.Unmarshal into a struct, because files written by earlier builds
// must keep loading the same way: unknown keys are ignored, missing keys and null leave the
// zero value, a key matches a field exactly or else regardless of ASCII case, a later
// duplicate wins, and a wrongly typed value is skipped while the other keys are still taken.
// The first such type error is remembered; loaders that must know about damage treat it as a
// parse failure (credentials, rules, ...), the state loader ignores it. Writing emits the keys
// in the order of the tables below, with Go's omitempty rules where a key has them.
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "internal/store/detail.h"
#include "internal/store/store.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace tavo::store {

using json::Value;

namespace {

// ---- lenient decoding --------------------------------------------------------------------

std::string kindName(const Value& v) {
  // These words end up in the Decoder's error messages, so they are Go's names for the JSON kinds.
  switch (v.kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "bool";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "object";
  }
  return "value";
}

// The field a JSON key names: an exact match first, else one that differs only in case.
int fieldIndex(std::span<const std::string_view> keys, std::string_view key) {
  // The exact pass covers the whole table before case is ignored, so a key that differs only in
  // case cannot win over an exact one further down. "EMAIL" finds "email"; "e-mail" finds nothing
  // and gives -1, which decodeObject skips.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (text::equalFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Converts single JSON values into fields and keeps going after a type error, remembering only the
// first in err. The caller decides what that means: decodeStrict turns it into a failure,
// LoadState does not look at it. One Decoder serves one document.
class Decoder {
 public:
  std::optional<Error> err;

  // Sets the struct name used in messages about its fields.
  void within(std::string_view type) { type_ = type; }

  void text(const Value& v, std::string& out, std::string_view field) {
    // Null is no error and leaves the field as it was, so a default set beforehand survives. A
    // mismatch also leaves the field alone.
    if (v.isNull()) return;
    if (v.isString())
      out = v.text;
    else
      mismatch(kindName(v), field, "string");
  }
  void flag(const Value& v, bool& out, std::string_view field) {
    if (v.isNull()) return;
    if (v.isBool())
      out = v.flag;
    else
      mismatch(kindName(v), field, "bool");
  }
  void integer(const Value& v, std::int64_t& out, std::string_view field) {
    if (v.isNull()) return;
    if (!v.isNumber()) return mismatch(kindName(v), field, "int64");
    // Go reads an integer field with strconv.ParseInt: no fraction, no exponent, no overflow.
    std::int64_t n = 0;
    // from_chars must consume the whole text. "42" passes; "4.5" and "1e3" stop early, so ptr is
    // not end; "9223372036854775808" is one above the maximum and gives a range error. Parsing
    // into n keeps a rejected number out of the field.
    const char* end = v.text.data() + v.text.size();
    const auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
    if (ec != std::errc() || ptr != end) return mismatch("number " + v.text, field, "int64");
    out = n;
  }
  void texts(const Value& v, std::vector<std::string>& out, std::string_view field) {
    // Unlike the scalar fields, a list is emptied by null, as Go sets a slice to nil.
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (!v.isArray()) return mismatch(kindName(v), field, "[]string");
    // Cleared first, so that a repeated key replaces the earlier list and does not append to it.
    out.clear();
    for (const Value& item : v.items) {
      // The slot is added before the item is decoded, so a null or wrongly typed item stays as an
      // empty string and the others keep their places: ["a", null, 5] gives "a", "", "" and
      // records an error for the 5.
      out.emplace_back();
      text(item, out.back(), field);
    }
  }
  // The whole value has the wrong kind for the Go type it is read into.
  void wrongValue(const Value& v, std::string_view goType) {
    if (!err)
      err = Error("json: cannot unmarshal " + kindName(v) + " into Go value of type " + std::string(goType));
  }

 private:
  void mismatch(const std::string& what, std::string_view field, std::string_view goType) {
    // Later mismatches are dropped so that the message names the first one, for example "json:
    // cannot unmarshal number into Go struct field Credentials.email of type string".
    if (!err) {
      err = Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(type_) + "." +
                  std::string(field) + " of type " + std::string(goType));
    }
  }
  // A view, not a copy: the name given to within must outlive its use here. The decodeInto
  // functions pass literals.
  std::string_view type_;
};

// Decodes one object into a record: `set` is called with the index of each known key.
template <class Set>
void decodeObject(const Value& v, Decoder& d, std::string_view name, std::span<const std::string_view> keys,
                  Set set) {
  // A null record is left as it is and is no error; any other non-object is recorded against the
  // whole record.
  if (v.isNull()) return;
  if (!v.isObject()) return d.wrongValue(v, "store." + std::string(name));
  d.within(name);
  // Members are taken in document order, which is what makes the last duplicate win. Case variants
  // count as duplicates too, since they reach the same index: {"email": "a", "EMAIL": "b"} ends
  // with "b".
  for (const auto& [key, value] : v.members) {
    const int i = fieldIndex(keys, key);
    if (i >= 0) set(i, value);
  }
}

// Parses and decodes, failing on a syntax error or on the first wrongly typed key.
template <class T, class F>
Result<T> decodeStrict(std::string_view input, F decodeInto) {
  const auto v = json::parse(input);
  if (!v) return fail(v.error());
  // Value-initialised, so keys absent from the input read as zero or empty. decodeInto runs over
  // the whole document even after a mismatch, but the partly filled record is then discarded.
  T out{};
  Decoder d;
  decodeInto(*v, out, d);
  if (d.err) return fail(*d.err);
  return out;
}

// ---- records -----------------------------------------------------------------------------

constexpr std::string_view kCredentialsKeys[] = {"email", "auth_data", "subscribe_url", "saved_at"};

void decodeInto(const Value& v, Credentials& c, Decoder& d) {
  // The case numbers are positions in the key table above. A name moved or inserted there without
  // its case would put values into the wrong field; the same holds for the other records.
  decodeObject(v, d, "Credentials", kCredentialsKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, c.Email, "email");
      case 1:
        return d.text(x, c.AuthData, "auth_data");
      case 2:
        return d.text(x, c.SubscribeURL, "subscribe_url");
      case 3:
        return d.integer(x, c.SavedAt, "saved_at");
    }
  });
}

Value encode(const Credentials& c) {
  Value o = Value::object();
  // Written even when empty. LoadCredentials is what insists on a non-empty auth_data and
  // subscribe_url.
  o.add("email", Value::string(c.Email));
  o.add("auth_data", Value::string(c.AuthData));
  o.add("subscribe_url", Value::string(c.SubscribeURL));
  o.add("saved_at", Value::number(c.SavedAt));
  return o;
}

constexpr std::string_view kDeviceKeys[] = {"id", "trusted", "trusted_for"};

void decodeInto(const Value& v, DeviceInfo& dev, Decoder& d) {
  decodeObject(v, d, "DeviceInfo", kDeviceKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, dev.ID, "id");
      case 1:
        return d.flag(x, dev.Trusted, "trusted");
      case 2:
        // The entries are AccountKey values, which TrustedBy compares; they are not the addresses
        // themselves.
        return d.texts(x, dev.TrustedFor, "trusted_for");
    }
  });
}

Value texts(const std::vector<std::string>& list) {
  // Gives [] for an empty list. Its callers here test for that first and leave the key out.
  Value a = Value::array();
  for (const auto& s : list) a.push(Value::string(s));
  return a;
}

Value encode(const DeviceInfo& dev) {
  Value o = Value::object();
  o.add("id", Value::string(dev.ID));
  // Leaving out false or an empty list loses nothing, because a missing key reads back as the same
  // value.
  if (dev.Trusted) o.add("trusted", Value::boolean(true));
  if (!dev.TrustedFor.empty()) o.add("trusted_for", texts(dev.TrustedFor));
  return o;
}

constexpr std::string_view kPendingKeys[] = {"email",        "kind",       "ticket",
                                             "masked_email", "expires_at", "resend_at"};

void decodeInto(const Value& v, PendingLogin& p, Decoder& d) {
  decodeObject(v, d, "PendingLogin", kPendingKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, p.Email, "email");
      case 1:
        return d.text(x, p.Kind, "kind");
      case 2:
        return d.text(x, p.Ticket, "ticket");
      case 3:
        return d.text(x, p.MaskedEmail, "masked_email");
      case 4:
        return d.integer(x, p.ExpiresAt, "expires_at");
      case 5:
        return d.integer(x, p.ResendAt, "resend_at");
    }
  });
}

Value encode(const PendingLogin& p) {
  Value o = Value::object();
  o.add("email", Value::string(p.Email));
  o.add("kind", Value::string(p.Kind));
  o.add("ticket", Value::string(p.Ticket));
  if (!p.MaskedEmail.empty()) o.add("masked_email", Value::string(p.MaskedEmail));
  // Written even when 0, which LoadPendingLogin takes as no expiry; a resend_at of 0 is left out
  // instead.
  o.add("expires_at", Value::number(p.ExpiresAt));
  if (p.ResendAt != 0) o.add("resend_at", Value::number(p.ResendAt));
  return o;
}

constexpr std::string_view kZoneKeys[] = {"host", "at"};

void decodeInto(const Value& v, ZoneCache& z, Decoder& d) {
  decodeObject(v, d, "ZoneCache", kZoneKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, z.Host, "host");
      case 1:
        return d.integer(x, z.At, "at");
    }
  });
}

// The position matters only as the case number in decodeInto. The written order is set by encode,
// which puts proxy_desktop directly after proxy_set, so the two must be maintained separately.
constexpr std::string_view kStateKeys[] = {
    "mode",          "node",          "tun",      "transparent", "redir_port",    "redir_listen",
    "tproxy_port",   "real_ip_dns",   "stack",    "allow_lan",   "no_proxy",      "tags",
    "main_group",    "proxy_set",     "dns_mode", "dns_servers", "dns_no_hijack", "update_checked_at",
    "update_latest", "proxy_desktop", "no_ipv6",  "lan_allow"};

void decodeInto(const Value& v, State& s, Decoder& d) {
  // LoadState passes in a State that already has a default mode, so keys that are absent, null or
  // wrongly typed keep what was there. Only a usable value overwrites it.
  decodeObject(v, d, "State", kStateKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, s.Mode, "mode");
      case 1:
        return d.text(x, s.Node, "node");
      case 2:
        return d.flag(x, s.Tun, "tun");
      case 3:
        return d.flag(x, s.Transparent, "transparent");
      case 4:
        return d.integer(x, s.RedirPort, "redir_port");
      case 5:
        return d.text(x, s.RedirListen, "redir_listen");
      case 6:
        return d.integer(x, s.TProxyPort, "tproxy_port");
      case 7:
        return d.flag(x, s.RealIPDNS, "real_ip_dns");
      case 8:
        return d.text(x, s.Stack, "stack");
      case 9:
        return d.flag(x, s.AllowLAN, "allow_lan");
      case 10:
        return d.flag(x, s.NoProxy, "no_proxy");
      case 11:
        return d.flag(x, s.Tags, "tags");
      case 12:
        return d.text(x, s.MainGroup, "main_group");
      case 13:
        return d.flag(x, s.ProxySet, "proxy_set");
      case 14:
        return d.text(x, s.DNSMode, "dns_mode");
      case 15:
        return d.texts(x, s.DNSServers, "dns_servers");
      case 16:
        return d.flag(x, s.DNSNoHijack, "dns_no_hijack");
      case 17:
        return d.integer(x, s.UpdateCheckedAt, "update_checked_at");
      case 18:
        return d.text(x, s.UpdateLatest, "update_latest");
      case 19:
        return d.text(x, s.ProxyDesktop, "proxy_desktop");
      case 20:
        return d.flag(x, s.NoIPv6, "no_ipv6");
      case 21:
        return d.texts(x, s.LANAllow, "lan_allow");
    }
  });
}

Value encode(const State& s) {
  // Some keys are written whatever their value, such as tun and allow_lan; the conditional ones
  // appear only when they differ from zero, false or empty. Making a written key conditional
  // changes the file's form, though it reads back the same here.
  Value o = Value::object();
  o.add("mode", Value::string(s.Mode));
  o.add("node", Value::string(s.Node));
  o.add("tun", Value::boolean(s.Tun));
  o.add("transparent", Value::boolean(s.Transparent));
  if (s.RedirPort != 0) o.add("redir_port", Value::number(s.RedirPort));
  if (!s.RedirListen.empty()) o.add("redir_listen", Value::string(s.RedirListen));
  if (s.TProxyPort != 0) o.add("tproxy_port", Value::number(s.TProxyPort));
  if (s.RealIPDNS) o.add("real_ip_dns", Value::boolean(true));
  if (!s.Stack.empty()) o.add("stack", Value::string(s.Stack));
  o.add("allow_lan", Value::boolean(s.AllowLAN));
  o.add("no_proxy", Value::boolean(s.NoProxy));
  o.add("tags", Value::boolean(s.Tags));
  if (!s.MainGroup.empty()) o.add("main_group", Value::string(s.MainGroup));
  o.add("proxy_set", Value::boolean(s.ProxySet));
  if (!s.ProxyDesktop.empty()) o.add("proxy_desktop", Value::string(s.ProxyDesktop));
  if (!s.DNSMode.empty()) o.add("dns_mode", Value::string(s.DNSMode));
  if (!s.DNSServers.empty()) o.add("dns_servers", texts(s.DNSServers));
  if (s.DNSNoHijack) o.add("dns_no_hijack", Value::boolean(true));
  if (s.UpdateCheckedAt != 0) o.add("update_checked_at", Value::number(s.UpdateCheckedAt));
  if (!s.UpdateLatest.empty()) o.add("update_latest", Value::string(s.UpdateLatest));
  if (s.NoIPv6) o.add("no_ipv6", Value::boolean(true));
  if (!s.LANAllow.empty()) o.add("lan_allow", texts(s.LANAllow));
  return o;
}

constexpr std::string_view kRuleKeys[] = {"type", "payload", "target", "front"};

void decodeInto(const Value& v, Rule& r, Decoder& d) {
  decodeObject(v, d, "Rule", kRuleKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, r.Type, "type");
      case 1:
        return d.text(x, r.Payload, "payload");
      case 2:
        return d.text(x, r.Target, "target");
      case 3:
        return d.flag(x, r.Front, "front");
    }
  });
}

Value encode(const Rule& r) {
  Value o = Value::object();
  // All four keys are written, front also when false. An incomplete rule can be saved this way,
  // but LoadRules drops it on the next read.
  o.add("type", Value::string(r.Type));
  o.add("payload", Value::string(r.Payload));
  o.add("target", Value::string(r.Target));
  o.add("front", Value::boolean(r.Front));
  return o;
}

constexpr std::string_view kLandingKeys[] = {"name", "rawYaml", "relay", "position", "after"};

void decodeInto(const Value& v, Landing& l, Decoder& d) {
  decodeObject(v, d, "Landing", kLandingKeys, [&](int i, const Value& x) {
    switch (i) {
      case 0:
        return d.text(x, l.Name, "name");
      case 1:
        // The one key with an inner capital. Matching ignores ASCII case as a fallback, so
        // "rawyaml" is accepted as well, while encode writes "rawYaml".
        return d.text(x, l.RawYAML, "rawYaml");
      case 2:
        return d.text(x, l.Relay, "relay");
      case 3:
        return d.text(x, l.Position, "position");
      case 4:
        return d.text(x, l.After, "after");
    }
  });
}

Value encode(const Landing& l) {
  Value o = Value::object();
  o.add("name", Value::string(l.Name));
  o.add("rawYaml", Value::string(l.RawYAML));
  // relay is written even when empty; only position and after are left out.
  o.add("relay", Value::string(l.Relay));
  if (!l.Position.empty()) o.add("position", Value::string(l.Position));
  if (!l.After.empty()) o.add("after", Value::string(l.After));
  return o;
}

// A JSON array of records; null is an empty list.
template <class T>
void decodeList(const Value& v, std::vector<T>& out, Decoder& d, std::string_view name) {
  // Emptied before the checks, so null and a value of the wrong kind both end with an empty list,
  // the latter with an error recorded.
  out.clear();
  if (v.isNull()) return;
  if (!v.isArray()) return d.wrongValue(v, "[]store." + std::string(name));
  for (const Value& item : v.items) {
    // Each item gets its own zero record first. A null item therefore stays as an empty record,
    // which LoadRules and LoadLanding later filter out for lack of its required fields.
    out.emplace_back();
    decodeInto(item, out.back(), d);
  }
}

template <class T>
Value encodeList(const std::vector<T>& list) {
  // An empty list is written as [], not null; decodeList reads both as empty.
  Value a = Value::array();
  for (const auto& x : list) a.push(encode(x));
  return a;
}

std::int64_t unixSeconds(TimePoint t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch gives -1,
  // where a plain duration_cast would give 0. Saved times and the ages measured against them use
  // this same rounding.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Go's strings.ToLower: the simple lower-case mapping of every code point.
std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works by code point, not by byte, so letters outside ASCII are lowered too. The result may
  // differ in length from the input, since a mapped letter can take another number of bytes.
  while (!s.empty()) {
    const auto [r, width] = text::decodeRune(s);
    text::appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    s.remove_prefix(width);
  }
  return out;
}

bool validDeviceID(std::string_view id) {
  // Exactly what hexEncode makes of 32 bytes. Upper-case digits are refused, so LoadDevice
  // replaces an id spelled that way.
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isHex(char c) {
  // Takes both cases, unlike validDeviceID; ExistingSecret uses it to accept a secret written in
  // upper case.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<Credentials> detail::decodeCredentials(std::string_view input) {
  // decodeInto is overloaded and cannot be passed by name to a template; the lambda's parameter
  // types pick the overload.
  return decodeStrict<Credentials>(input,
                                   [](const Value& v, Credentials& c, Decoder& d) { decodeInto(v, c, d); });
}

// ---- account records -----------------------------------------------------------------------

Result<Credentials> Store::LoadCredentials() const {
  const auto plain = readEncrypted(kCredentialsFile);
  // Something that is not a file where the sign-in belongs is said as it is, not taken for
  // a missing sign-in.
  if (!plain && isNotRegular(plain.error())) return fail(plain.error());
  // A missing file, a failed decryption and, below, a damaged or incomplete record all give the
  // same answer, so callers have one case to handle: sign in again.
  if (!plain) return fail(ErrNotLoggedIn);
  const auto c = detail::decodeCredentials(*plain);
  // Only these two fields are required. A record with an empty email or no saved_at still counts
  // as a sign-in.
  if (!c || c->AuthData.empty() || c->SubscribeURL.empty()) return fail(ErrNotLoggedIn);
  return *c;
}

Status Store::SaveCredentials(Credentials& c) const {
  // Stamps the caller's own record, which is why it is not const. The new time stays in it even if
  // the write then fails.
  c.SavedAt = unixSeconds(now());
  return writeEncrypted(kCredentialsFile, json::marshalIndent(encode(c)) + "\n");
}

bool Store::LoggedIn() const {
  // Does the full load, decryption included, and keeps only the outcome. A path that is not a
  // regular file also counts as not signed in.
  return LoadCredentials().has_value();
}

Status Store::ClearCredentials() const {
  // The legacy plain files go only when they are provably the old client's; a "profile.yaml"
  // of the user's own in a data directory given as "." stays.
  const bool oldClient = oldClientHere();
  for (const std::string_view name : {kProfileLegacyFile, kRuntimeFile}) {
    if (legacyCopy(name, oldClient)) shredRemove(name);
  }
  if (legacyCredentials()) shredRemove(kLegacyCredentialsFile);
  // These four are removed without the legacy checks above. The device file is not in the list, so
  // signing out keeps the device id and its trusted accounts.
  for (const std::string_view name : {kCredentialsFile, kProfileFile, kSecretFile, kPendingLoginFile}) {
    shredRemove(name);
  }
  RemoveRuntime();
  return {};
}

std::string AccountKey(std::string_view email) {
  // Trimming and lowering come before the hash, so " ABC " and "abc" give the same key. The first
  // 8 digest bytes become 16 hex digits. Changing any step would make the entries already stored
  // in TrustedFor stop matching.
  const std::string digest = detail::sha256(unicodeLower(text::trimSpace(email)));
  return detail::hexEncode(std::string_view(digest).substr(0, 8));
}

bool DeviceInfo::TrustedBy(std::string_view email) const {
  // Looks only for the account's own key; the Trusted flag plays no part.
  const std::string k = AccountKey(email);
  return std::find(TrustedFor.begin(), TrustedFor.end(), k) != TrustedFor.end();
}

DeviceResult Store::LoadDevice() const {
  const auto raw = Read(kDeviceFile);
  // A passing permission problem must not cost the device its id.
  if (!raw && !isNotExist(raw.error())) return {std::nullopt, wrap("read device id", raw.error())};
  if (raw) {
    // Content that does not decrypt, does not decode or holds a malformed id falls through to a
    // new id, just like a missing file. Only a failed read stops earlier.
    if (const auto plain = decrypt(*raw)) {
      const auto dev = decodeStrict<DeviceInfo>(
          *plain, [](const Value& v, DeviceInfo& x, Decoder& d) { decodeInto(v, x, d); });
      if (dev && validDeviceID(dev->ID)) return {*dev, std::nullopt};
    }
  }
  // 32 random bytes give the 64 lower-case hex digits that validDeviceID requires when the file is
  // next read.
  const auto seed = detail::randomBytes(32);
  if (!seed) return {std::nullopt, wrap("generate device id", seed.error())};
  DeviceInfo fresh{.ID = detail::hexEncode(*seed)};
  // Device and error come back together here. The caller can use the id for now, but since it was
  // not saved, a later load may make a different one.
  if (auto saved = SaveDevice(fresh); !saved) return {fresh, saved.error()};
  return {fresh, std::nullopt};
}

Status Store::SaveDevice(const DeviceInfo& d) const {
  return writeEncrypted(kDeviceFile, json::marshal(encode(d)));
}

Result<PendingLogin> Store::LoadPendingLogin() const {
  const auto plain = readEncrypted(kPendingLoginFile);
  // A file that was not there needs no removal, so its error is returned directly.
  if (!plain && isNotExist(plain.error())) return fail(plain.error());
  // Removes the file and reports it as not found. Undecryptable, malformed, incomplete and expired
  // records thus look to the caller like no pending login, and the next load does not meet them
  // again.
  const auto gone = [&] {
    shredRemove(kPendingLoginFile);
    return fail(detail::osError("open", Path(kPendingLoginFile), ENOENT));
  };
  if (!plain) return gone();
  const auto p = decodeStrict<PendingLogin>(
      *plain, [](const Value& v, PendingLogin& x, Decoder& d) { decodeInto(v, x, d); });
  // Both fields are required; kind, masked_email and the two times may be missing.
  if (!p || p->Ticket.empty() || p->Email.empty()) return gone();
  // 120 seconds of grace after the stated expiry. Written as a subtraction from now so that
  // an expiry near the top of the range cannot overflow into the past.
  if (p->ExpiresAt > 0 && unixSeconds(now()) - 120 > p->ExpiresAt) return gone();
  // With an expiry of 1000 this is still reached at 1120, because 1120 - 120 is not above 1000;
  // 1121 is the first second that fails. An expiry of 0 or below skips the test.
  return *p;
}

Status Store::SavePendingLogin(const PendingLogin& p) const {
  return writeEncrypted(kPendingLoginFile, json::marshal(encode(p)));
}

void Store::ClearPendingLogin() const {
  shredRemove(kPendingLoginFile);
}

std::optional<ZoneCache> Store::LoadZone() const {
  const auto raw = Read(kZoneFile);
  // Read failures, parse errors and a missing host all mean that there is no cached zone. Age is
  // not judged here; that is left to ZoneCache::Fresh.
  if (!raw) return std::nullopt;
  const auto z =
      decodeStrict<ZoneCache>(*raw, [](const Value& v, ZoneCache& x, Decoder& d) { decodeInto(v, x, d); });
  if (!z || z->Host.empty()) return std::nullopt;
  return *z;
}

Status Store::SaveZone(std::string_view host, TimePoint at) const {
  // Built directly from the arguments, without an encode function. The two names must match
  // kZoneKeys or LoadZone would not find them.
  Value o = Value::object();
  o.add("host", Value::string(std::string(host)));
  o.add("at", Value::number(unixSeconds(at)));
  return Write(kZoneFile, json::marshal(o));
}

Status Store::ClearZone() const {
  return Remove(kZoneFile);
}

bool ZoneCache::Fresh(TimePoint now, std::chrono::seconds maxAge) const {
  // Whole seconds suffice: with age = (nowS - At) + a fraction below one second, and maxAge
  // in whole seconds, age < maxAge exactly when nowS - At < maxAge.
  const std::int64_t nowS = unixSeconds(now);
  if (At > nowS) return false;  // from the future, or the clock went back
  std::int64_t age = 0;
  // An At far below zero can make the difference exceed 64 bits; such an entry counts as stale.
  if (__builtin_sub_overflow(nowS, At, &age)) return false;
  // The limit itself is already stale: with At 1000 and maxAge 60, 1059 is fresh and 1060 is not.
  // As age is at least 0 here, a maxAge of zero or less makes nothing fresh.
  return age < maxAge.count();
}

// ---- settings ------------------------------------------------------------------------------

State Store::LoadState() const {
  State s;
  // Set before decoding, so it holds when the file is missing, unreadable or broken, and when the
  // mode key is absent or null.
  s.Mode = "rule";
  if (const auto raw = Read(kStateFile)) {
    // Go's decoder checks the whole document before it assigns anything: a syntax error
    // leaves every default, a wrongly typed key only loses that key.
    if (const auto v = json::parse(*raw)) {
      // d.err is left unread on purpose of the lenient rule above: settings with one bad value
      // still load, and no error reaches the caller.
      Decoder d;
      decodeInto(*v, s, d);
    }
  }
  // Checked again because a file may contain "mode": "", which overwrites the default set at the
  // start.
  if (s.Mode.empty()) s.Mode = "rule";
  // The default exists only in the loaded copy; encode leaves an empty dns_mode out of the file.
  if (s.DNSMode.empty()) s.DNSMode = "auto";
  return s;
}

Status Store::SaveState(const State& s) const {
  return Write(kStateFile, json::marshalIndent(encode(s)) + "\n");
}

Result<std::vector<Rule>> Store::LoadRules() const {
  const auto raw = Read(kRulesFile);
  if (!raw) {
    // A missing file is an ordinary empty list. Other read errors are reported, since a caller
    // that took them for no rules could save an empty list over the real ones.
    if (isNotExist(raw.error())) return std::vector<Rule>{};
    return fail(raw.error());
  }
  // One wrongly typed key in one rule fails the whole file, while a rule that merely lacks a field
  // is dropped alone by the filter below.
  auto all = decodeStrict<std::vector<Rule>>(
      *raw, [](const Value& v, std::vector<Rule>& x, Decoder& d) { decodeList(v, x, d, "Rule"); });
  if (!all) return fail(wrap("parse " + std::string(kRulesFile), all.error()));
  // A rule with type and payload but an empty target is dropped without an error. Saving the
  // returned list therefore removes it from the file as well.
  std::erase_if(*all, [](const Rule& r) { return r.Type.empty() || r.Payload.empty() || r.Target.empty(); });
  return *all;
}

Status Store::SaveRules(const std::vector<Rule>& rules) const {
  return Write(kRulesFile, json::marshalIndent(encodeList(rules)) + "\n");
}

Result<std::vector<Landing>> Store::LoadLanding() const {
  const auto plain = readEncrypted(kLandingFile);
  if (!plain) {
    // Three outcomes: no file is an empty list, a path that is not a regular file keeps its own
    // error, and anything else is ErrLandingUnreadable. The last keeps undecryptable nodes from
    // passing for none at all.
    if (isNotExist(plain.error())) return std::vector<Landing>{};
    if (isNotRegular(plain.error())) return fail(plain.error());
    return fail(ErrLandingUnreadable);
  }
  auto all = decodeStrict<std::vector<Landing>>(
      *plain, [](const Value& v, std::vector<Landing>& x, Decoder& d) { decodeList(v, x, d, "Landing"); });
  // The parse error is replaced by the one used for failed decryption, so callers see a single
  // answer for damaged content.
  if (!all) return fail(ErrLandingUnreadable);
  // Only name and rawYaml are required; relay, position and after may be empty.
  std::erase_if(*all, [](const Landing& l) { return l.Name.empty() || l.RawYAML.empty(); });
  return *all;
}

Status Store::SaveLanding(const std::vector<Landing>& nodes) const {
  return writeEncrypted(kLandingFile, json::marshal(encodeList(nodes)));
}

Result<std::string> Store::LoadProfile() const {
  // The profile is handled as plain bytes, with no parsing or checks, and errors pass through, so
  // a missing profile can be told from one that does not decrypt.
  return readEncrypted(kProfileFile);
}

Status Store::SaveProfile(std::string_view profile) const {
  return writeEncrypted(kProfileFile, profile);
}

Result<std::string> Store::MakeControllerSecret() {
  // 16 bytes become 32 hex digits, the length ExistingSecret demands; changing one means changing
  // the other.
  const auto raw = detail::randomBytes(16);
  if (!raw) return fail(wrap("generate controller secret", raw.error()));
  return detail::hexEncode(*raw);
}

Status Store::SaveControllerSecret(std::string_view secret) const {
  // The newline is for the file only; ExistingSecret trims it before counting digits.
  return Write(kSecretFile, std::string(secret) + "\n");
}

Result<std::string> Store::NewControllerSecret() const {
  auto secret = MakeControllerSecret();
  if (!secret) return secret;
  // Saved before it is returned, so the caller does not get a secret that ExistingSecret could not
  // find afterwards. An earlier secret is replaced.
  if (auto w = SaveControllerSecret(*secret); !w) return fail(w.error());
  return secret;
}

std::string Store::ExistingSecret() const {
  const auto raw = Read(kSecretFile);
  if (!raw) return "";
  const std::string_view s = text::trimSpace(*raw);
  // A value of another length or with a non-hex character is treated like a missing file. The
  // empty result tells the caller that there is no usable secret, without saying why.
  if (s.size() != 32 || !std::all_of(s.begin(), s.end(), isHex)) return "";
  return std::string(s);
}

}  // namespace tavo::store

// The kind of link that wraps Modbus TCP in TLS: the dialogs, the monitor and Connect treat its
// connections apart (certificate fields, passphrases, trust, a marker on its frames).
#pragma once

#include <string_view>

#include "transport/link_kinds.h"

namespace quelby {

inline bool IsTlsKind(const LinkKind& kind) { return kind.Uses(TlsSetting); }
inline bool IsTlsKind(std::string_view protocol) {
  const LinkKind* kind = FindLinkKind(protocol);
  return kind != nullptr && IsTlsKind(*kind);
}
// By the name a capture and the monitor know a connection's kind by (CaptureConnection::Kind).
inline bool IsTlsKindName(std::string_view displayName) {
  for (const LinkKind& kind : LinkKinds()) {
    if (kind.DisplayName == displayName) return IsTlsKind(kind);
  }
  return false;
}

// What the traffic monitor adds to a TLS connection's name: its frames are the decrypted ones.
inline constexpr char TlsMarker[] = " (TLS)";

}  // namespace quelby

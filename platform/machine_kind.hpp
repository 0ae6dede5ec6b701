// The kind of machine this program runs on, and the words that name it and
// its parts in texts shown to the person. A text that describes the running
// machine takes kThisMachine; the Mac and PC words stay for those machines.
#pragma once

#include <string>
#include <string_view>

namespace j8::platform {

enum class MachineKind : unsigned char { mac, pc, other };
// This build's kind.
inline constexpr MachineKind kThisMachine = MachineKind::other;

// "this Mac", "this PC", "this computer".
constexpr std::string_view self_name(MachineKind k) noexcept {
  switch (k) {
    case MachineKind::mac: return "this Mac";
    case MachineKind::pc: return "this PC";
    case MachineKind::other: break;
  }
  return "this computer";
}

// The account's owner computer, as this one is or is not it: "the owner's
// Mac", "the owner's PC", "the owner's computer".
constexpr std::string_view owner_name(MachineKind k) noexcept {
  switch (k) {
    case MachineKind::mac: return "the owner's Mac";
    case MachineKind::pc: return "the owner's PC";
    case MachineKind::other: break;
  }
  return "the owner's computer";
}

// "this Mac's keychain", "this PC's Credential Manager", "this computer's keyring".
constexpr std::string_view key_store_name(MachineKind k) noexcept {
  switch (k) {
    case MachineKind::mac: return "this Mac's keychain";
    case MachineKind::pc: return "this PC's Credential Manager";
    case MachineKind::other: break;
  }
  return "this computer's keyring";
}

// The key store after "your": "keychain", "Credential Manager", "keyring".
constexpr std::string_view key_store_word(MachineKind k) noexcept {
  switch (k) {
    case MachineKind::mac: return "keychain";
    case MachineKind::pc: return "Credential Manager";
    case MachineKind::other: break;
  }
  return "keyring";
}

// Where the person removes an item of the key store: "Keychain Access",
// "Credential Manager", "the keyring".
constexpr std::string_view key_store_app(MachineKind k) noexcept {
  switch (k) {
    case MachineKind::mac: return "Keychain Access";
    case MachineKind::pc: return "Credential Manager";
    case MachineKind::other: break;
  }
  return "the keyring";
}

// How the person confirms with the machine's own sign-in, the password in the
// caller's words: "Touch ID, Windows Hello or <password>" on a Mac or PC,
// "<password>" alone here. `slashes` gives the short form of command help,
// "Touch ID / Windows Hello / <password>".
inline std::string sign_in_choices(MachineKind k, std::string_view password, bool slashes = false) {
  if (k == MachineKind::other) return std::string(password);
  return std::string(slashes ? "Touch ID / Windows Hello / " : "Touch ID, Windows Hello or ") + std::string(password);
}

}  // namespace j8::platform

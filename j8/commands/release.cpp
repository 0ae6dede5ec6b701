// `j8 release`: the publisher's side of signed updates. Keys are made and
// read here, manifests are checked with the clients' own rules before they
// are signed, and a raw (unlabelled) signature, which old clients take as a
// manifest signature, is made only of what reads strictly as a manifest.
#include <sodium.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/machine/release_manifest.hpp"

namespace j8::commands {
namespace {

namespace stdfs = std::filesystem;
using daemon::machine::check_channel_and_clock;
using daemon::machine::parse_manifest;

// Wiped when it goes out of scope.
struct SigningKey {
  crypto::Ed25519KeyPair pair;
  ~SigningKey() { sodium_memzero(&pair, sizeof pair); }
};

// An empty file gives an empty string: copying no characters sets the fail bit on the string
// stream, not on the file stream, so only a read error on the file throws.
std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw j8::Error(fmt::format("reading {}: cannot open it", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw j8::Error(fmt::format("reading {}", p.string()));
  return ss.str();
}

// The file holds one base64 seed. White space around it is ignored, so the newline that Keygen
// writes does no harm, and the whole key pair is derived from the seed again.
void read_key_file(const stdfs::path& p, SigningKey& key) {
  std::string text = read_whole(p);
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto seed = crypto::base64_decode(t);
  // The text is wiped ahead of the checks below, so a malformed key file throws with its text
  // already cleared.
  sodium_memzero(text.data(), text.size());
  if (!seed) throw j8::Error("key file is not base64");
  // The copy below goes into a fixed array of this length, so a longer seed would overrun it.
  if (seed->size() != crypto::kEd25519SeedLen) throw j8::Error("key file must hold a 32-byte seed");
  crypto::Ed25519Seed s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  sodium_memzero(seed->data(), seed->size());
  key.pair = crypto::ed25519_from_seed(s);
  sodium_memzero(s.data(), s.size());
}

// The clients' own reading, before anything is signed.
void check_manifest_before_signing(std::string_view bytes) {
  // Throws unless the bytes parse as a manifest, pass the channel and clock check and list at
  // least one asset. The inner reason stays nested in the refusal.
  daemon::machine::Manifest m;
  try {
    m = parse_manifest(bytes);
  } catch (...) {
    std::throw_with_nested(j8::Error("refusing to sign: not a valid v2 manifest"));
  }
  try {
    // The channel to compare with is the manifest's own, or an empty one when it names none.
    check_channel_and_clock(m, m.channel.value_or(""), std::chrono::system_clock::now());
  } catch (...) {
    std::throw_with_nested(j8::Error("refusing to sign"));
  }
  if (m.assets.empty()) throw j8::Error("refusing to sign: the manifest lists no assets");
}

}  // namespace

boost::asio::awaitable<void> release_command(j8::cli::CliCommand::Release args) {
  using namespace j8::cli::release;
  if (const auto* k = std::get_if<Keygen>(&args.command)) {
    SigningKey key;
    key.pair = crypto::ed25519_generate();
    // symlink_status does not follow links, so a dangling link at this path counts as existing
    // too.
    if (stdfs::exists(stdfs::symlink_status(k->out))) {
      throw j8::Error(fmt::format("{} already exists; refusing to overwrite a private key", k->out.string()));
    }
    stdfs::path dir = stdfs::absolute(k->out).parent_path();
    if (!stdfs::exists(dir)) fs::ensure_private_dir(dir);
    std::string line = crypto::base64_encode(key.pair.seed) + "\n";
    // The path may have appeared since the first check. A false result means that nothing was
    // written, and the new key is dropped.
    bool written = fs::write_new_file_atomically(stdfs::absolute(k->out), line);
    sodium_memzero(line.data(), line.size());
    if (!written) throw j8::Error(fmt::format("{} already exists; refusing to overwrite a private key", k->out.string()));
    print_out(crypto::base64_encode(key.pair.public_key) + "\n");
  } else if (const auto* p = std::get_if<Pubkey>(&args.command)) {
    SigningKey key;
    read_key_file(p->key, key);
    print_out(crypto::base64_encode(key.pair.public_key) + "\n");
  } else if (const auto* s = std::get_if<Sign>(&args.command)) {
    SigningKey key;
    read_key_file(s->key, key);
    std::string bytes = read_whole(s->file);
    std::string message;
    stdfs::path out = s->file;
    // The context decides both the signed bytes and the suffix: no context signs the raw bytes
    // into .sig, while manifest and index put their label in front and write .sig2. For a.json the
    // outputs are a.json.sig and a.json.sig2.
    if (!s->context) {
      // Old clients verify this raw form as a manifest signature: it is made
      // only of a manifest they would accept.
      try {
        check_manifest_before_signing(bytes);
      } catch (...) {
        std::throw_with_nested(
            j8::Error("a signature without --context is only made of a release manifest (old clients take it as one); "
                      "use --context index for other documents"));
      }
      message = bytes;
      out += ".sig";
    } else if (*s->context == j8::cli::SignContext::Manifest) {
      check_manifest_before_signing(bytes);
      message = std::string(daemon::machine::kManifestLabel) + bytes;
      out += ".sig2";
    } else {
      // An index is signed as it stands, without being parsed as a manifest; the label in front is
      // what marks it as an index.
      message = std::string(daemon::machine::kIndexLabel) + bytes;
      out += ".sig2";
    }
    auto sig = crypto::ed25519_sign(key.pair, crypto::as_bytes(message));
    std::string line = crypto::base64_encode(sig) + "\n";
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << line;
    // Closing first flushes the buffer, so a full disk shows up in the test below.
    f.close();
    if (!f) throw j8::Error(fmt::format("writing {}", out.string()));
    print_out(line);
  } else {
    const auto& h = std::get<Sha256>(args.command);
    std::string bytes;
    try {
      bytes = read_whole(h.file);
    } catch (...) {
      std::throw_with_nested(j8::Error(fmt::format("opening {}", h.file.string())));
    }
    print_out(crypto::hex_encode(crypto::sha256(crypto::as_bytes(bytes))) + "\n");
  }
  co_return;
}

}  // namespace j8::commands

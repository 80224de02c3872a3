/*
 * Drives the GSSAPI library through one login per handshake object and turns its status codes and
 * buffers into C++ values. Both create() functions acquire a credential for a chosen mechanism
 * set; the client's also makes the first token. A step moves the state out of the handshake and
 * makes one context call, then hands the state on inside Continue or lets it be destroyed with
 * Done or an error. Names, OID sets, credentials and contexts are released by destructors, while
 * tokens are copied out of the library's buffers.
 */
#include "kvoril_gssapi/handshake.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>

namespace kvoril_gssapi {

std::string GssError::to_string() const {
  // This kind carries no text, so the sentence is fixed.
  if (kind_ == Kind::NotSupported) return "GSSAPI authentication is not supported in this build";
  return "kerberos: " + text_;
}

namespace imp {
namespace {

// 1.2.840.113554.1.2.2, the Kerberos V5 mechanism.
gss_OID_desc kKrb5Mech = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// 1.2.840.113554.1.2.2.1, the Kerberos principal name type.
gss_OID_desc kKrb5PrincipalName = {10,
                                   const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};
// 1.3.6.1.5.5.2, SPNEGO.
gss_OID_desc kSpnegoMech = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Mutual authentication, confidentiality and integrity.
constexpr OM_uint32 kRequestFlags = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
// The flags are 2 (mutual), 16 (confidentiality) and 32 (integrity): 2 + 16 + 32 = 50 = 0x32.
static_assert(kRequestFlags == 0x32);

// One status code can stand for several messages. The library keeps its place in `context`, which
// starts at 0 and returns to 0 after the last message, so the loop calls until then. Major
// messages are joined by blanks, mechanism messages each get their own parentheses.
void append_status(std::string& out, OM_uint32 code, int type) {
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
    if (GSS_ERROR(major)) break;
    // The buffer carries a length, so the text is not taken to end in a zero byte.
    std::string_view message(static_cast<const char*>(text.value), text.length);
    if (type == GSS_C_GSS_CODE) {
      if (!out.empty()) out += ' ';
      out += message;
    } else {
      out += " (";
      out += message;
      out += ')';
    }
    // Only after the append, because `message` points into this buffer.
    gss_release_buffer(&minor, &text);
  } while (context != 0);
}

// Major messages A and B with mechanism message C give "A B (C)". A minor code of 0 adds no
// parentheses. Call it before another library call reuses the same `minor`, or the mechanism's
// message is lost.
GssError failure(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  append_status(text, major, GSS_C_GSS_CODE);
  if (minor != 0) append_status(text, minor, GSS_C_MECH_CODE);
  return GssError::kerberos(std::move(text));
}

// Owns one library name. Copying is deleted because two owners would release the same name twice.
class Name {
 public:
  Name() = default;
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  ~Name() {
    OM_uint32 minor = 0;
    if (name_ != GSS_C_NO_NAME) gss_release_name(&minor, &name_);
  }
  gss_name_t get() const { return name_; }
  // For library calls that store a new name here. Pass it only while the object is empty: a name
  // already held would be overwritten and never released.
  gss_name_t* out() { return &name_; }

 private:
  gss_name_t name_ = GSS_C_NO_NAME;
};

// Owns one library OID set. It can be moved, so that of() can return it inside a result, but not
// copied.
class OidSet {
 public:
  OidSet(const OidSet&) = delete;
  OidSet& operator=(const OidSet&) = delete;
  ~OidSet() {
    OM_uint32 minor = 0;
    if (set_ != GSS_C_NO_OID_SET) gss_release_oid_set(&minor, &set_);
  }
  static GssResult<OidSet> of(std::initializer_list<gss_OID> members) {
    OidSet set;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_create_empty_oid_set(&minor, &set.set_);
    if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
    for (gss_OID oid : members) {
      // `set` already owns the library's set here, so returning on a failed addition releases it.
      major = gss_add_oid_set_member(&minor, oid, &set.set_);
      if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
    }
    return set;
  }
  // Clearing the source leaves a single owner; its destructor then releases nothing.
  OidSet(OidSet&& other) noexcept : set_(other.set_) { other.set_ = GSS_C_NO_OID_SET; }
  gss_OID_set get() const { return set_; }

 private:
  OidSet() = default;
  gss_OID_set set_ = GSS_C_NO_OID_SET;
};

// Imports a principal text as a Kerberos principal and canonicalises it for Kerberos V5.
GssResult<void> canonical_name(std::string_view principal, Name& out) {
  // Holds the name between the two calls and releases it on return; only the canonical form
  // reaches `out`.
  Name imported;
  // The length travels with the pointer, so the view needs no terminating zero. The cast is there
  // because gss_buffer_desc has no const form; the import only reads the text.
  gss_buffer_desc text{principal.size(), const_cast<char*>(principal.data())};
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &text, &kKrb5PrincipalName, imported.out());
  if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  major = gss_canonicalize_name(&minor, imported.get(), &kKrb5Mech, out.out());
  if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  return {};
}

// Returns a bare handle that the caller owns. Both create() functions put it into their state at
// once, whose destructor releases it.
GssResult<gss_cred_id_t> acquire(std::optional<std::string_view> principal, gss_cred_usage_t usage,
                                 const OidSet& mechs) {
  // Without a principal this stays GSS_C_NO_NAME, which asks the library for its default
  // credential for the given usage.
  Name name;
  if (principal) {
    if (auto named = canonical_name(*principal, name); !named)
      return std::unexpected(named.error());
  }
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_acquire_cred(&minor, name.get(), GSS_C_INDEFINITE, mechs.get(), usage,
                                     &cred, nullptr, nullptr);
  if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  return cred;
}

// Copies the bytes before releasing the library's buffer, so the token outlives it. An empty
// buffer gives an empty token.
Token take(gss_buffer_desc& buffer) {
  Token token(static_cast<const std::uint8_t*>(buffer.value),
              static_cast<const std::uint8_t*>(buffer.value) + buffer.length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buffer);
  return token;
}

// Tells "nothing to send" apart from a token: length 0 becomes nullopt, so a caller need not test
// for an empty one.
std::optional<Token> take_optional(gss_buffer_desc& buffer) {
  if (buffer.length == 0) {
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer);
    return std::nullopt;
  }
  return take(buffer);
}

// Requested flags are a wish that the peer or mechanism may not grant, so the result is tested as
// well. Call it once the context is complete, when the flags are final. If both are missing,
// mutual authentication is the one reported.
GssResult<void> check_flags(OM_uint32 flags) {
  if ((flags & GSS_C_MUTUAL_FLAG) == 0)
    return std::unexpected(
        GssError::kerberos("mutual authentication was required but not established"));
  if ((flags & GSS_C_CONF_FLAG) == 0)
    return std::unexpected(GssError::kerberos("confidentiality was required but not established"));
  return {};
}

}  // namespace

// What one initiator keeps between steps. The context and credential are bare handles that this
// struct owns, so it is held by unique_ptr and not copied.
struct ClientState {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  Name target;

  ~ClientState() {
    OM_uint32 minor = 0;
    // GSS_C_NO_BUFFER asks for no closing token, as there is no transport here to send one.
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }

  // One call of the initiator; `input` is empty for the first.
  GssResult<std::pair<bool, Token>> init(std::span<const std::uint8_t> input, bool first) {
    gss_buffer_desc in{input.size(), const_cast<std::uint8_t*>(input.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0, flags = 0;
    // The first call finds `ctx` at GSS_C_NO_CONTEXT and creates the context; later calls must
    // pass the same handle to continue it. The target, mechanism and flags are repeated unchanged.
    OM_uint32 major = gss_init_sec_context(
        &minor, cred, &ctx, target.get(), &kKrb5Mech, kRequestFlags, GSS_C_INDEFINITE,
        GSS_C_NO_CHANNEL_BINDINGS, first ? GSS_C_NO_BUFFER : &in, nullptr, &out, &flags, nullptr);
    if (GSS_ERROR(major)) {
      // A separate variable, because the release writes its own minor status and failure() still
      // needs the one from the call above.
      OM_uint32 ignored = 0;
      gss_release_buffer(&ignored, &out);
      return std::unexpected(failure(major, minor));
    }
    // An established context and one waiting for a further token both count as success; this bit
    // tells them apart.
    const bool complete = (major & GSS_S_CONTINUE_NEEDED) == 0;
    if (complete) {
      if (auto ok = check_flags(flags); !ok) {
        gss_release_buffer(&minor, &out);
        return std::unexpected(ok.error());
      }
    }
    return std::pair{complete, take(out)};
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// ClientState to delete it, and the header only declares that type.
ClientHandshake::ClientHandshake(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}
ClientHandshake::ClientHandshake(ClientHandshake&&) noexcept = default;
ClientHandshake& ClientHandshake::operator=(ClientHandshake&&) noexcept = default;
ClientHandshake::~ClientHandshake() = default;

GssResult<std::pair<ClientHandshake, Token>> ClientHandshake::create(
    std::string_view target, std::optional<std::string_view> client_principal) {
  // Made first so that whatever is acquired below has an owner on the early returns.
  auto state = std::make_unique<ClientState>();
  auto mechs = OidSet::of({&kKrb5Mech});
  if (!mechs) return std::unexpected(mechs.error());
  auto cred = acquire(client_principal, GSS_C_INITIATE, *mechs);
  if (!cred) return std::unexpected(cred.error());
  state->cred = *cred;
  if (auto named = canonical_name(target, state->target); !named)
    return std::unexpected(named.error());
  // The state must hold credential and target by now. The library gets the service ticket in this
  // call, so an unknown service or a missing ticket fails here and not in step().
  auto first = state->init({}, true);
  if (!first) return std::unexpected(first.error());
  // The server cannot begin without a token, so an empty one is an error even though the call
  // succeeded.
  if (first->second.empty()) return std::unexpected(GssError::kerberos("expected token"));
  Token token = std::move(first->second);
  return std::pair{ClientHandshake(std::move(state)), std::move(token)};
}

GssResult<ClientHandshake::Outcome> ClientHandshake::step(
    std::span<const std::uint8_t> server_token) && {
  // Leaves this handshake empty whatever the outcome. On an error or Done the local pointer
  // destroys context and credential on return; only Continue carries them on.
  std::unique_ptr<ClientState> state = std::move(state_);
  auto stepped = state->init(server_token, false);
  if (!stepped) return std::unexpected(stepped.error());
  auto& [complete, token] = *stepped;
  // The client may finish with nothing left to send, which is passed on as nullopt, not as an
  // empty token.
  if (complete) return Done{token.empty() ? std::nullopt : std::optional<Token>(std::move(token))};
  return Continue{ClientHandshake(std::move(state)), std::move(token)};
}

struct ServerState {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;

  ~ServerState() {
    OM_uint32 minor = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

ServerHandshake::ServerHandshake(std::unique_ptr<ServerState> state) : state_(std::move(state)) {}
ServerHandshake::ServerHandshake(ServerHandshake&&) noexcept = default;
ServerHandshake& ServerHandshake::operator=(ServerHandshake&&) noexcept = default;
ServerHandshake::~ServerHandshake() = default;

GssResult<ServerHandshake> ServerHandshake::create(
    std::optional<std::string_view> service_principal, Acceptor acceptor) {
  auto state = std::make_unique<ServerState>();
  const bool spnego = acceptor == Acceptor::SpnegoOrKerberos;
  // The SPNEGO acceptor lists plain Kerberos V5 too, so it also takes a token that is not wrapped.
  auto mechs = spnego ? OidSet::of({&kKrb5Mech, &kSpnegoMech}) : OidSet::of({&kKrb5Mech});
  if (!mechs) return std::unexpected(mechs.error());
  auto cred = acquire(service_principal, GSS_C_ACCEPT, *mechs);
  if (!cred) return std::unexpected(cred.error());
  state->cred = *cred;
  if (spnego) {
    // SPNEGO may negotiate nothing but Kerberos V5 inside it.
    auto inner = OidSet::of({&kKrb5Mech});
    if (!inner) return std::unexpected(inner.error());
    OM_uint32 minor = 0;
    // Sets the limit on the credential itself, so it has to happen before the first step uses that
    // credential.
    OM_uint32 major = gss_set_neg_mechs(&minor, state->cred, inner->get());
    if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  }
  return ServerHandshake(std::move(state));
}

GssResult<ServerHandshake::Outcome> ServerHandshake::step(
    std::span<const std::uint8_t> client_token) && {
  // As on the client side, the step consumes the handshake, and only Continue passes the state on.
  std::unique_ptr<ServerState> state = std::move(state_);
  gss_buffer_desc in{client_token.size(), const_cast<std::uint8_t*>(client_token.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0, flags = 0;
  // Creates the context on the first call and continues it afterwards. The client's name is not
  // requested here but read from the finished context below.
  OM_uint32 major =
      gss_accept_sec_context(&minor, &state->ctx, state->cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                             nullptr, nullptr, &out, &flags, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &out);
    return std::unexpected(failure(major, minor));
  }
  if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
    Token token = take(out);
    return Continue{ServerHandshake(std::move(state)), std::move(token)};
  }
  // Taken before the checks so that the library's buffer is released even when the login is
  // refused; the token is then dropped with the error.
  std::optional<Token> last = take_optional(out);
  if (auto ok = check_flags(flags); !ok) return std::unexpected(ok.error());

  Name source;
  // Asks only for the initiator's name, the first name the call can give. This needs an
  // established context, hence its place after the Continue branch.
  major = gss_inquire_context(&minor, state->ctx, source.out(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
  major = gss_display_name(&minor, source.get(), &shown, nullptr);
  if (GSS_ERROR(major)) return std::unexpected(failure(major, minor));
  // Copied by length before the buffer is released.
  std::string principal(static_cast<const char*>(shown.value), shown.length);
  gss_release_buffer(&minor, &shown);
  return Done{std::move(principal), std::move(last)};
}

}  // namespace imp
}  // namespace kvoril_gssapi

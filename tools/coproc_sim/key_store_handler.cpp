// TlsCrypto channel: the co-processor's key store. An ECDSA P-256 device key with
// its chain (device, intermediate, root) is made with OpenSSL at first start and
// kept in "<state>/coproc_keys/" (in memory only without a state directory); no key
// is built in. Requests are 812 bytes: type (0 certificate, 1 sign) @0, id u16 @2,
// key id (0 intermediate, 1 device) @4, message @8, length u32 @808. Each gets one
// 808-byte answer with the same type and id: status @1, then the DER certificate
// @4 with its length @804, or the DER signature over SHA-256(message) @4 with its
// length @84. Faults for tests: silence, wrong ids, over-long lengths.
#include <string.h>
#include <sys/stat.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "channel_handler.h"

namespace coproc {

namespace {

// Sizes from the wire layout. The certificate field spans bytes 4..803 with its length at 804; the
// signature field spans 4..83 with its length at 84.
constexpr size_t kRequestSize = 812;
constexpr size_t kResponseSize = 808;
constexpr size_t kCertificateField = 800;
constexpr size_t kSignatureField = 80;
constexpr uint8_t kStatusOk = 0;
// Every answer starts with this status. It only becomes kStatusOk once a certificate or signature
// has been placed.
constexpr uint8_t kStatusInternal = 2;

// Owns one OpenSSL key and certificate. Copying is deleted, so each pointer is freed by just one
// owner, through reset() or the destructor.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        reset();
    }
    // Nulls the pointers after freeing, so a later reset() or the destructor does not free them
    // again. load_or_make uses this to start over after a partial read.
    void reset() {
        EVP_PKEY_free(key);
        X509_free(certificate);
        key = nullptr;
        certificate = nullptr;
    }
};

// Adds one X.509v3 extension given in OpenSSL's config text, e.g. "critical,CA:TRUE". The issuer
// goes into the context because "keyid:always" takes the authority key identifier from the
// issuer's subject key identifier.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if(!extension) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A fresh key and its certificate, signed by `issuer` (itself when null).
bool make_identity(Identity* out, const char* common_name, bool is_ca, long serial, const Identity* issuer) {
    // If either allocation fails, whatever was made stays in *out, and its owner frees it.
    out->key = EVP_EC_gen("P-256");
    out->certificate = X509_new();
    if(!out->key || !out->certificate) return false;
    X509* certificate = out->certificate;
    // The value 2 selects an X.509 v3 certificate, which the extensions below require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from one hour ago for 3650 days, so a small clock difference does not make a fresh
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"Zentari simulator", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)common_name, -1, -1, 0);
    // With no issuer the certificate is self-signed: its own subject becomes the issuer name and
    // its own key signs it.
    X509* issuer_certificate = issuer ? issuer->certificate : certificate;
    EVP_PKEY* issuer_key = issuer ? issuer->key : out->key;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate));
    X509_set_pubkey(certificate, out->key);
    // The subject key identifier is added before the authority key identifier. For the self-signed
    // root, the latter is read from the former in the same certificate.
    bool ok = add_extension(certificate, issuer_certificate, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add_extension(certificate, issuer_certificate, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
              add_extension(certificate, issuer_certificate, NID_subject_key_identifier, "hash") &&
              add_extension(certificate, issuer_certificate, NID_authority_key_identifier, "keyid:always");
    return ok && X509_sign(certificate, issuer_key, EVP_sha256()) > 0;
}

// Writes the certificate to path. With with_key, it also writes the private key beside it,
// replacing the last four characters: "device.pem" gives "device_key.pem". So path must end in
// ".pem". The key file gets mode 0600 before the key is written.
bool write_pem(const std::string& path, const Identity& identity, bool with_key) {
    FILE* file = fopen(path.c_str(), "w");
    if(!file) return false;
    bool ok = PEM_write_X509(file, identity.certificate) == 1;
    fclose(file);
    if(!ok || !with_key) return ok;
    std::string key_path = path.substr(0, path.size() - 4) + "_key.pem";
    file = fopen(key_path.c_str(), "w");
    if(!file) return false;
    fchmod(fileno(file), 0600);
    ok = PEM_write_PrivateKey(file, identity.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    fclose(file);
    return ok;
}

// Reads the files that write_pem makes. On failure, whatever was read stays in *identity;
// load_or_make resets all three identities before making new ones.
bool read_pem(const std::string& path, Identity* identity, bool with_key) {
    FILE* file = fopen(path.c_str(), "r");
    if(!file) return false;
    identity->certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if(!identity->certificate || !with_key) return identity->certificate != nullptr;
    file = fopen((path.substr(0, path.size() - 4) + "_key.pem").c_str(), "r");
    if(!file) return false;
    identity->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    return identity->key != nullptr;
}

// The first call, with no output pointer, only measures. The second writes into the vector.
// Returns empty if encoding fails.
std::vector<uint8_t> to_der(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if(length <= 0) return {};
    std::vector<uint8_t> der((size_t)length);
    uint8_t* at = der.data();
    i2d_X509(certificate, &at);
    return der;
}

// Lowercase hex, two digits per byte: {0x0A, 0xFF} gives "0aff", and empty input gives an empty
// string.
std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for(uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

class KeyStore : public ChannelHandler {
public:
    // Keys are loaded or made once, here. If that fails, ready_ stays false, and each request of 4
    // bytes or more still gets an answer with the internal status.
    explicit KeyStore(std::string state_dir) : state_dir_(std::move(state_dir)) {
        ready_ = load_or_make();
        if(!ready_) fprintf(stderr, "coproc_sim: key store unavailable, every request fails\n");
    }
    uint8_t channel() const override {
        return 7;
    }
    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        // Frames shorter than 4 bytes carry no full id to echo, so they get no answer at all.
        if(size < 4) {
            malformed_++;
            return;
        }
        uint8_t type = data[0];
        uint16_t id = (uint16_t)(data[2] | (data[3] << 8));
        std::vector<uint8_t> answer(kResponseSize, 0);
        answer[0] = type;
        answer[1] = kStatusInternal;
        // Silent mode drops the frame after the short-frame check, without counting it as refused
        // or malformed.
        if(mode_ == "silent") return;
        // wrong_id answers with id+1 (0xFFFF wraps to 0), so the answer matches no request id.
        if(mode_ == "wrong_id") id = (uint16_t)(id + 1);
        answer[2] = (uint8_t)id;
        answer[3] = (uint8_t)(id >> 8);
        // A frame of the wrong size, or a store that is not ready, still gets an answer with the
        // echoed type and id and the internal status.
        if(size != kRequestSize || !ready_) {
            malformed_ += size != kRequestSize;
        } else if(type == 0 && data[4] <= 1) {
            std::vector<uint8_t> der = to_der(data[4] == 1 ? device_.certificate : intermediate_.certificate);
            if(!der.empty() && der.size() <= kCertificateField) {
                memcpy(answer.data() + 4, der.data(), der.size());
                // In long mode the length field says 801, one more than the field holds, while the
                // certificate bytes and the ok status stay correct.
                put_u32(answer.data() + 804, mode_ == "long" ? (uint32_t)kCertificateField + 1 : (uint32_t)der.size());
                answer[1] = kStatusOk;
            }
            certificates_++;
        } else if(type == 1 && data[4] == 1) {
            // The little-endian length at 808 must be 1..800, since the message field spans bytes
            // 8..807.
            uint32_t length = (uint32_t)data[808] | ((uint32_t)data[809] << 8) | ((uint32_t)data[810] << 16) |
                              ((uint32_t)data[811] << 24);
            std::vector<uint8_t> signature;
            if(length >= 1 && length <= 800 && sign(data + 8, length, &signature)) {
                memcpy(answer.data() + 4, signature.data(), signature.size());
                put_u32(
                    answer.data() + 84, mode_ == "long" ? (uint32_t)kSignatureField + 1 : (uint32_t)signature.size());
                answer[1] = kStatusOk;
                // Kept only after a successful signature, so the keystore control command can show
                // the last message and signature as hex.
                last_message_.assign(data + 8, data + 8 + length);
                last_signature_ = signature;
            }
            signatures_++;
        }
        // Every answer sent with a status other than ok counts as refused, including answers to
        // malformed frames.
        refused_ += answer[1] != kStatusOk;
        port.send(7, answer.data(), answer.size());
    }
    std::vector<ControlCommand> control_commands() const override {
        return {{"keystore", {"mode"},
            "the key store's state; \"mode\" normal, silent, wrong_id or long changes how it answers signing"}};
    }
    // Without "mode" it only reports. An invalid mode keeps the current one, and the reply holds
    // only the error.
    bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) override {
        (void)port;
        if(command != "keystore") return false;
        const cJSON* mode = cJSON_GetObjectItemCaseSensitive(request, "mode");
        if(mode) {
            std::string wanted = cJSON_IsString(mode) ? mode->valuestring : "";
            if(wanted != "normal" && wanted != "silent" && wanted != "wrong_id" && wanted != "long") {
                cJSON_AddStringToObject(reply, "error", "\"mode\" is normal, silent, wrong_id or long");
                return true;
            }
            mode_ = wanted;
        }
        cJSON_AddStringToObject(reply, "mode", mode_.c_str());
        cJSON_AddStringToObject(reply, "dir", keys_dir().c_str());
        cJSON_AddStringToObject(reply, "last_message", to_hex(last_message_).c_str());
        cJSON_AddStringToObject(reply, "last_signature", to_hex(last_signature_).c_str());
        add_status(reply);
        return true;
    }
    void add_status(cJSON* reply) override {
        cJSON* store = cJSON_AddObjectToObject(reply, "keystore");
        cJSON_AddBoolToObject(store, "ready", ready_);
        cJSON_AddNumberToObject(store, "certificates", (double)certificates_);
        cJSON_AddNumberToObject(store, "signatures", (double)signatures_);
        cJSON_AddNumberToObject(store, "refused", (double)refused_);
        cJSON_AddNumberToObject(store, "malformed", (double)malformed_);
    }

private:
    // Little-endian, least significant byte first: 801 gives 21 03 00 00.
    static void put_u32(uint8_t* at, uint32_t value) {
        for(int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
    }

    // An empty state directory gives an empty path, which load_or_make takes as keeping the keys
    // in memory only.
    std::string keys_dir() const {
        return state_dir_.empty() ? std::string() : state_dir_ + "/coproc_keys";
    }

    // All three certificates must load, with the device key. Any miss discards what was read and
    // makes a fresh chain, which overwrites the files. Root and intermediate are read without
    // keys.
    bool load_or_make() {
        std::string dir = keys_dir();
        if(!dir.empty() && read_pem(dir + "/root.pem", &root_, false) &&
            read_pem(dir + "/intermediate.pem", &intermediate_, false) &&
            read_pem(dir + "/device.pem", &device_, true)) {
            return true;
        }
        root_.reset();
        intermediate_.reset();
        device_.reset();
        // Each link signs the next: the root signs itself with serial 1, the root signs the
        // intermediate with serial 2, and the intermediate signs the device with serial 3.
        if(!make_identity(&root_, "Zentari simulator root", true, 1, nullptr) ||
            !make_identity(&intermediate_, "Zentari simulator intermediate", true, 2, &root_) ||
            !make_identity(&device_, "Zentari simulator device", false, 3, &intermediate_)) {
            return false;
        }
        if(dir.empty()) return true;
        // The return value is not checked; an existing directory still lets the writes succeed. A
        // failed write makes this method return false, so the store reports not ready even though
        // the keys exist in memory.
        mkdir(dir.c_str(), 0700);
        // The CA keys are not kept: nothing needs to issue again.
        return write_pem(dir + "/root.pem", root_, false) &&
               write_pem(dir + "/intermediate.pem", intermediate_, false) &&
               write_pem(dir + "/device.pem", device_, true);
    }

    // EVP_DigestSign is called twice. The first call gives the largest DER signature size, and the
    // second gives the actual size, which can be smaller; hence the second resize.
    bool sign(const uint8_t* message, size_t length, std::vector<uint8_t>* signature) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, device_.key) == 1 &&
                  EVP_DigestSign(context, nullptr, &size, message, length) == 1;
        if(ok) {
            signature->resize(size);
            ok = EVP_DigestSign(context, signature->data(), &size, message, length) == 1;
            signature->resize(size);
        }
        EVP_MD_CTX_free(context);
        // A signature over 80 bytes would not fit the answer field, so it counts as a failure.
        return ok && size <= kSignatureField;
    }

    std::string state_dir_;
    Identity root_, intermediate_, device_;
    bool ready_ = false;
    std::string mode_ = "normal";
    std::vector<uint8_t> last_message_, last_signature_;
    uint64_t certificates_ = 0, signatures_ = 0, refused_ = 0, malformed_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_key_store_handler(const std::string& state_dir) {
    return std::make_unique<KeyStore>(state_dir);
}

} // namespace coproc

/*
 * Drives the key-store channel through make_channel_handlers and a recording port, building
 * requests and reading answers by byte offset. One test fetches the device and intermediate
 * certificates and checks an ECDSA signature over an 800-byte message against the device key. It
 * then verifies the chain against the root file in the temporary state directory, and builds a
 * second handler set on the same directory to confirm the device certificate is reloaded. The
 * other test sends malformed requests and expects each to get an internal-status answer that
 * echoes its type and id.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "channel_handler.h"
#include "test_support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every frame and reports success, so each handler answer can be inspected after the call.
struct Port : coproc::LinkPort {
    std::vector<std::pair<uint8_t, Bytes>> sent;
    bool send(uint8_t channel, const uint8_t* data, size_t size) override {
        sent.push_back({channel, Bytes(data, data + size)});
        return true;
    }
};

// Lays out a request as the store reads it: type @0, id low byte first @2, key id @4, message @8
// and its byte count @808. An empty message leaves the length at 0.
Bytes request(uint8_t type, uint16_t id, uint8_t key, const Bytes& message) {
    Bytes out(812, 0);
    out[0] = type;
    out[2] = (uint8_t)id;
    out[3] = (uint8_t)(id >> 8);
    out[4] = key;
    if(!message.empty()) memcpy(out.data() + 8, message.data(), message.size());
    uint32_t length = (uint32_t)message.size();
    memcpy(out.data() + 808, &length, 4);
    return out;
}

uint32_t u32_at(const Bytes& bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

class KeyStoreTest : public testing::Test {
protected:
    // handlers owns the store, so it must outlive the raw pointer returned here.
    coproc::ChannelHandler* key_store(std::vector<std::unique_ptr<coproc::ChannelHandler>>& handlers) {
        handlers = coproc::make_channel_handlers(dir);
        for(auto& handler : handlers) {
            if(handler->channel() == 7) return handler.get();
        }
        return nullptr;
    }

    // Returns the one answer, or empty when the handler sent nothing or more than one frame, so a
    // missing answer fails the size checks in the tests.
    Bytes ask(coproc::ChannelHandler* handler, const Bytes& frame) {
        port.sent.clear();
        handler->on_frame(port, frame.data(), frame.size());
        if(port.sent.size() != 1) return {};
        EXPECT_EQ(port.sent[0].first, 7);
        return port.sent[0].second;
    }

    // Asks for key 0 or 1 with id 5 and decodes the DER, using the length at 804. The caller frees
    // the result with X509_free.
    X509* certificate(coproc::ChannelHandler* handler, uint8_t key) {
        Bytes answer = ask(handler, request(0, 5, key, {}));
        if(answer.size() != 808 || answer[1] != 0) return nullptr;
        const uint8_t* at = answer.data() + 4;
        return d2i_X509(nullptr, &at, u32_at(answer, 804));
    }

    test::TempDir temp{"key_store_test_"};
    // dir is the state directory handed to the store, so its key files appear under
    // dir/coproc_keys.
    std::string dir = temp.path();
    Port port;
};

TEST_F(KeyStoreTest, SignaturesVerifyAgainstAChainThatSurvivesARestart) {
    std::vector<std::unique_ptr<coproc::ChannelHandler>> handlers;
    coproc::ChannelHandler* store = key_store(handlers);
    ASSERT_NE(store, nullptr);
    X509* device = certificate(store, 1);
    X509* intermediate = certificate(store, 0);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(intermediate, nullptr);

    Bytes message(800);
    // A full 800-byte message, the largest length the store accepts, with bytes that vary.
    for(size_t i = 0; i < message.size(); i++) message[i] = (uint8_t)(i * 13);
    Bytes answer = ask(store, request(1, 0xBEEF, 1, message));
    ASSERT_EQ(answer.size(), 808U);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[1], 0);
    EXPECT_EQ(answer[2] | (answer[3] << 8), 0xBEEF);
    uint32_t length = u32_at(answer, 84);
    ASSERT_GT(length, 0U);
    // A DER-encoded ECDSA P-256 signature is at most 72 bytes.
    ASSERT_LE(length, 72U);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(device)), 1);
    EXPECT_EQ(EVP_DigestVerify(context, answer.data() + 4, length, message.data(), message.size()), 1);
    // Flipping one message bit must make verification fail, which shows the signature covers the
    // message.
    message[0] ^= 1;
    EXPECT_NE(EVP_DigestVerify(context, answer.data() + 4, length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(context);

    // The device certificate chains to the root kept beside it.
    FILE* file = fopen((dir + "/coproc_keys/root.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* root = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(root, nullptr);
    X509_STORE* trusted = X509_STORE_new();
    // The root is the only trusted certificate and the intermediate is untrusted, so verification
    // has to build device, then intermediate, then root.
    X509_STORE_add_cert(trusted, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, intermediate);
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    X509_STORE_CTX_init(verify, trusted, device, untrusted);
    EXPECT_EQ(X509_verify_cert(verify), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify));
    X509_STORE_CTX_free(verify);
    sk_X509_free(untrusted);
    X509_STORE_free(trusted);

    // A second start in the same state directory keeps the same identity.
    std::vector<std::unique_ptr<coproc::ChannelHandler>> again;
    X509* device_again = certificate(key_store(again), 1);
    ASSERT_NE(device_again, nullptr);
    // An equal certificate shows the second handler set read the files rather than making a new
    // chain.
    EXPECT_EQ(X509_cmp(device, device_again), 0);
    X509_free(device_again);
    X509_free(root);
    X509_free(device);
    X509_free(intermediate);
}

TEST_F(KeyStoreTest, BadRequestsGetAnInternalError) {
    std::vector<std::unique_ptr<coproc::ChannelHandler>> handlers;
    coproc::ChannelHandler* store = key_store(handlers);
    Bytes empty_message = request(1, 1, 1, {});
    // Starts from a 1-byte message, then overwrites the length with 801, one past the limit.
    Bytes too_long = request(1, 2, 1, {1});
    uint32_t length = 801;
    memcpy(too_long.data() + 808, &length, 4);
    // 100 bytes carry a type and an id but are not the request size.
    Bytes short_frame(100, 0);
    const Bytes cases[] = {
        request(1, 3, 0, {1, 2}), // the intermediate key does not sign
        request(0, 4, 2, {}),     // no such key
        request(2, 5, 1, {}),     // no such request
        empty_message,
        too_long,
        short_frame,
    };
    for(const Bytes& frame : cases) {
        Bytes answer = ask(store, frame);
        ASSERT_EQ(answer.size(), 808U);
        EXPECT_EQ(answer[0], frame[0]);
        EXPECT_EQ(answer[1], 2); // never silence
        EXPECT_EQ(answer[2], frame[2]);
    }
}

} // namespace

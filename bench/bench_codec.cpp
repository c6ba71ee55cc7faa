// Packet encrypt + decrypt through the hub's coder, against the bare EVP and
// Base64 calls on the same data. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "core/codec.h"
#include "ratio_reporter.h"

namespace {

// Sixteen characters, the key length AES-128 in EVP_aes_128_ecb takes.
const char* kKey = "Tq7#Lm2@Zp9!Vw4$";
const std::string kText =
    R"({"t":"cmd","msgId":12345,"cid":"a1b2c3d4e5f60001","tcid":"0123456789ab","data":{"sw":1,"bri":80,"cct":4000}})";

void BM_PacketRoundTrip(benchmark::State& st) {
  char buf[512];
  for (auto _ : st) {
    // The coder works in place on buf, so each round restores the plain text, NUL included, before
    // encrypting over it.
    memcpy(buf, kText.c_str(), kText.size() + 1);
    int size = 0;
    kavo_aes_encrypt(kKey, buf, &size);
    kavo_aes_decrypt(kKey, buf, &size);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_BareEvpAndBase64(benchmark::State& st) {
  uint8_t cipher[512], plain[512];
  char b64[1024];
  // The trailing newline makes the bare path encrypt one byte more than kText.
  std::string in = kText + "\n";
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : st) {
    int n1, n2;
    // One context serves both directions and is re-initialised before each use.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(kKey), nullptr);
    EVP_EncryptUpdate(ctx, cipher, &n1, reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
    EVP_EncryptFinal_ex(ctx, cipher + n1, &n2);
    // Padding rounds up to whole 16-byte blocks, e.g. 113 bytes become 128, whose Base64 is 172
    // characters.
    int clen = n1 + n2;
    int blen = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64), cipher, clen);
    // The decoded length may count zero bytes for '=' padding, so decryption uses clen rather than
    // dlen.
    int dlen = EVP_DecodeBlock(cipher, reinterpret_cast<uint8_t*>(b64), blen);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(kKey), nullptr);
    EVP_DecryptUpdate(ctx, plain, &n1, cipher, clen);
    EVP_DecryptFinal_ex(ctx, plain + n1, &n2);
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(dlen);
  }
  EVP_CIPHER_CTX_free(ctx);
}

BENCHMARK(BM_PacketRoundTrip);
BENCHMARK(BM_BareEvpAndBase64);

}  // namespace

int main(int argc, char** argv) {
  return kavo::bench::run_with_ratios(
      argc, argv, {{"packet round trip / bare EVP+Base64", "BM_PacketRoundTrip", "BM_BareEvpAndBase64"}});
}

/* SHA-256 and random numbers: a digest checked against the published
 * vector for "abc", random bytes from the system, and a UUID. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

static void hex(char *out, const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        sprintf(out + 2 * i, "%02x", bytes[i]);
    }
}

int main(void) {
    kiv_pool_t *pool;
    unsigned char digest[32], bytes[16], u[16];
    char text[65];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* The object and its context live in the pool; there is nothing to free. */
    kiv_crypto_hash_t *sha = kiv_crypto_sha256_new(pool);
    if (sha == NULL) {
        return 1;
    }
    sha->init(sha); /* before every digest: finish clears the context */
    sha->add(sha, "ab", 2);
    sha->add(sha, "c", 1); /* in pieces or whole, the same digest */
    sha->finish(sha, digest);
    hex(text, digest, sha->size);
    int good = strcmp(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0;
    printf("sha256(\"abc\") = %s (%s)\n", text, good ? "the published vector" : "WRONG");

    if (kiv_generate_random_bytes(bytes, sizeof bytes) != KIV_SUCCESS) {
        return 1; /* the bytes must not be used then */
    }
    hex(text, bytes, sizeof bytes);
    printf("16 random bytes: %s\n", text);

    if (kiv_os_uuid_get(u) != KIV_SUCCESS) {
        return 1;
    }
    /* The GUID layout: the first three fields are little-endian numbers. */
    printf("uuid: %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", u[3], u[2], u[1],
           u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return good ? 0 : 1;
}

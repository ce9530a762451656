// Result codes shared by every routine of the SM library: 0 on success, a negative code otherwise.
#pragma once

enum {
    ZUL_OK = 0,
    ZUL_ERR_MEMORY = -4,          // memory, big-number context, group or point cannot be obtained
    ZUL_ERR_MISSING_INPUT = -5,   // a required input pointer is missing
    ZUL_ERR_LENGTH = -6,          // bad length (SM4 ciphertext, SM2 ciphertext, identifier, key data)
    ZUL_ERR_NO_OUTPUT = -7,       // missing output buffer, or the coder's buffer cannot be made
    ZUL_ERR_KEYPAIR = -8,         // key-pair generation failed
    ZUL_ERR_Z = -9,               // Z value computation failed
    ZUL_ERR_SIGN = -11,           // signing failed
    ZUL_ERR_SIG_RANGE = -12,      // signature r or s outside [1, n-1]
    ZUL_ERR_SIG_VERIFY = -13,     // signature does not verify
    ZUL_ERR_PUBKEY_INFINITY = -14,// public key times the cofactor is the point at infinity
    ZUL_ERR_ENCRYPT = -15,        // encryption set-up or arithmetic failed
    ZUL_ERR_KDF = -16,            // key derivation failed
    ZUL_ERR_CIPHERTEXT = -17,     // SM2 ciphertext rejected
    ZUL_ERR_DECRYPT = -18,        // decryption set-up or arithmetic failed
    ZUL_ERR_HEX_KEY = -19,        // hex key text too short or not hexadecimal
};

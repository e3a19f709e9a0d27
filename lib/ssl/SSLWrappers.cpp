/*
 * Turns a set of function pointers into ordinary linkable functions. An SSL_WRAPPER line emits an
 * assembly stub under its first name, which loads the global pointer SSLSlot_ plus its second name
 * and jumps there. The library function then returns straight to the original caller, because the
 * jump leaves the return address alone. A slot must therefore be filled before the first call
 * through its stub; a null slot leads to SSLWrapperUnbound instead. The two names differ where the
 * headers use another name than the table: EVP_MD_get_size goes through the slot of EVP_MD_size.
 */
#include "lib/misc/Panic.h"
#include "lib/ssl/SSLBindingInt.h"

// The OpenSSL functions the system calls, under the names its code references with OpenSSL 3.0's
// headers (so 3.0's TLS_method stands for the table's SSLv23_method). Each wrapper jumps to its
// slot with the caller's arguments untouched (variadic ones too); an empty slot ends the process
// naming the wrapper. The wrappers are hidden, so the dynamically loaded libraries keep binding
// to their own functions.

extern "C" [[noreturn]] SSL_HIDDEN void SSLWrapperUnbound(const char* name)
{
   // The stubs arrive here by a plain jump with the name in the first argument register, which is
   // why the function has C linkage. It must not return: the return address is still that of the
   // stub's caller, which would take whatever is in the result register for an OpenSSL result. The
   // name printed is the wrapper's, so an empty EVP_MD_size slot is reported as EVP_MD_get_size.
   Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
}

#if defined(__x86_64__)
// %r11 is free at a call: %rax would carry a variadic call's vector-register count.
#define SSL_WRAPPER(symbol, entry)                                       \
   asm(".text\n"                                                         \
       ".globl " #symbol "\n"                                            \
       ".hidden " #symbol "\n"                                           \
       ".type " #symbol ", @function\n"                                  \
       ".p2align 4\n" #symbol ":\n"                                      \
       "   movq SSLSlot_" #entry "(%rip), %r11\n"                        \
       "   testq %r11, %r11\n"                                           \
       "   jz 1f\n"                                                      \
       "   jmp *%r11\n"                                                  \
       "1: leaq SSLName_" #symbol "(%rip), %rdi\n"                       \
       "   jmp SSLWrapperUnbound\n"                                      \
       ".size " #symbol ", . - " #symbol "\n"                            \
       ".section .rodata\n"                                              \
       "SSLName_" #symbol ": .asciz \"" #symbol "\"\n"                   \
       ".text\n");
#elif defined(__aarch64__)
// x16 is a scratch register that the AArch64 calling convention lets code between caller and
// callee overwrite, so the argument registers, x8 (the address for a large result) and the return
// address in x30 all reach the target unchanged. adrp yields the 4 KB page of the slot and :lo12:
// adds the offset within it. "br" rather than "blr" keeps x30 as the caller set it. On the empty
// path x0 may be overwritten, since the call goes no further. The closing .text leaves the
// assembler in the code section for whatever the compiler emits next.
#define SSL_WRAPPER(symbol, entry)                                       \
   asm(".text\n"                                                         \
       ".globl " #symbol "\n"                                            \
       ".hidden " #symbol "\n"                                           \
       ".type " #symbol ", %function\n"                                  \
       ".p2align 4\n" #symbol ":\n"                                      \
       "   adrp x16, SSLSlot_" #entry "\n"                               \
       "   ldr x16, [x16, :lo12:SSLSlot_" #entry "]\n"                   \
       "   cbz x16, 1f\n"                                                \
       "   br x16\n"                                                     \
       "1: adrp x0, SSLName_" #symbol "\n"                               \
       "   add x0, x0, :lo12:SSLName_" #symbol "\n"                      \
       "   b SSLWrapperUnbound\n"                                        \
       ".size " #symbol ", . - " #symbol "\n"                            \
       ".section .rodata\n"                                              \
       "SSLName_" #symbol ": .asciz \"" #symbol "\"\n"                   \
       ".text\n");
#else
#error "OpenSSL wrappers: no trampoline for this architecture"
#endif

// Wrapper name, then the table entry it jumps through. The set is what the code references
// (the link lists a missing one as an undefined reference); add a line when code calls another.
SSL_WRAPPER(ASN1_TIME_print, ASN1_TIME_print)
SSL_WRAPPER(BIO_ctrl, BIO_ctrl)
SSL_WRAPPER(BIO_ctrl_pending, BIO_ctrl_pending)
SSL_WRAPPER(BIO_free, BIO_free)
SSL_WRAPPER(BIO_new, BIO_new)
SSL_WRAPPER(BIO_new_bio_pair, BIO_new_bio_pair)
SSL_WRAPPER(BIO_new_file, BIO_new_file)
SSL_WRAPPER(BIO_new_mem_buf, BIO_new_mem_buf)
SSL_WRAPPER(BIO_read, BIO_read)
SSL_WRAPPER(BIO_s_file, BIO_s_file)
SSL_WRAPPER(BIO_s_mem, BIO_s_mem)
SSL_WRAPPER(BIO_write, BIO_write)
SSL_WRAPPER(CRYPTO_free, CRYPTO_free)
SSL_WRAPPER(CRYPTO_get_ex_new_index, CRYPTO_get_ex_new_index)
SSL_WRAPPER(ENGINE_register_all_ciphers, ENGINE_register_all_ciphers)
SSL_WRAPPER(ENGINE_register_all_digests, ENGINE_register_all_digests)
SSL_WRAPPER(ERR_clear_error, ERR_clear_error)
SSL_WRAPPER(ERR_error_string, ERR_error_string)
SSL_WRAPPER(ERR_error_string_n, ERR_error_string_n)
SSL_WRAPPER(ERR_get_error, ERR_get_error)
SSL_WRAPPER(ERR_peek_error, ERR_peek_error)
SSL_WRAPPER(ERR_reason_error_string, ERR_reason_error_string)
SSL_WRAPPER(EVP_DigestFinal_ex, EVP_DigestFinal_ex)
SSL_WRAPPER(EVP_DigestInit, EVP_DigestInit)
SSL_WRAPPER(EVP_DigestUpdate, EVP_DigestUpdate)
SSL_WRAPPER(EVP_MD_CTX_free, EVP_MD_CTX_destroy)
SSL_WRAPPER(EVP_MD_CTX_new, EVP_MD_CTX_create)
SSL_WRAPPER(EVP_MD_get_size, EVP_MD_size)
SSL_WRAPPER(EVP_PKEY_free, EVP_PKEY_free)
SSL_WRAPPER(EVP_PKEY_get1_RSA, EVP_PKEY_get1_RSA)
SSL_WRAPPER(EVP_PKEY_get_size, EVP_PKEY_size)
SSL_WRAPPER(EVP_SignFinal, EVP_SignFinal)
SSL_WRAPPER(EVP_VerifyFinal, EVP_VerifyFinal)
SSL_WRAPPER(EVP_default_properties_enable_fips, EVP_default_properties_enable_fips)
SSL_WRAPPER(EVP_default_properties_is_fips_enabled, EVP_default_properties_is_fips_enabled)
SSL_WRAPPER(EVP_get_digestbyname, EVP_get_digestbyname)
SSL_WRAPPER(EVP_sha1, EVP_sha1)
SSL_WRAPPER(EVP_sha224, EVP_sha224)
SSL_WRAPPER(EVP_sha256, EVP_sha256)
SSL_WRAPPER(EVP_sha384, EVP_sha384)
SSL_WRAPPER(EVP_sha512, EVP_sha512)
SSL_WRAPPER(EXTENDED_KEY_USAGE_free, EXTENDED_KEY_USAGE_free)
SSL_WRAPPER(OBJ_obj2nid, OBJ_obj2nid)
SSL_WRAPPER(OPENSSL_init_crypto, OPENSSL_init_crypto)
SSL_WRAPPER(OPENSSL_init_ssl, OPENSSL_init_ssl)
SSL_WRAPPER(OPENSSL_sk_num, sk_num)
SSL_WRAPPER(OPENSSL_sk_value, sk_value)
SSL_WRAPPER(OSSL_PROVIDER_load, OSSL_PROVIDER_load)
SSL_WRAPPER(PEM_read_bio_PrivateKey, PEM_read_bio_PrivateKey)
SSL_WRAPPER(PEM_read_bio_X509, PEM_read_bio_X509)
SSL_WRAPPER(RAND_OpenSSL, RAND_SSLeay)
SSL_WRAPPER(RAND_bytes, RAND_bytes)
SSL_WRAPPER(RAND_get_rand_method, RAND_get_rand_method)
SSL_WRAPPER(RAND_status, RAND_status)
SSL_WRAPPER(RSA_free, RSA_free)
SSL_WRAPPER(RSA_private_decrypt, RSA_private_decrypt)
SSL_WRAPPER(RSA_private_encrypt, RSA_private_encrypt)
SSL_WRAPPER(RSA_public_decrypt, RSA_public_decrypt)
SSL_WRAPPER(RSA_public_encrypt, RSA_public_encrypt)
SSL_WRAPPER(RSA_size, RSA_size)
SSL_WRAPPER(SSL_CIPHER_get_name, SSL_CIPHER_get_name)
SSL_WRAPPER(SSL_CTX_check_private_key, SSL_CTX_check_private_key)
SSL_WRAPPER(SSL_CTX_ctrl, SSL_CTX_ctrl)
SSL_WRAPPER(SSL_CTX_free, SSL_CTX_free)
SSL_WRAPPER(SSL_CTX_get0_certificate, SSL_CTX_get0_certificate)
SSL_WRAPPER(SSL_CTX_get_cert_store, SSL_CTX_get_cert_store)
SSL_WRAPPER(SSL_CTX_get_default_passwd_cb_userdata, SSL_CTX_get_default_passwd_cb_userdata)
SSL_WRAPPER(SSL_CTX_get_ex_data, SSL_CTX_get_ex_data)
SSL_WRAPPER(SSL_CTX_get_options, SSL_CTX_get_options)
SSL_WRAPPER(SSL_CTX_load_verify_locations, SSL_CTX_load_verify_locations)
SSL_WRAPPER(SSL_CTX_new, SSL_CTX_new)
SSL_WRAPPER(SSL_CTX_set_cipher_list, SSL_CTX_set_cipher_list)
SSL_WRAPPER(SSL_CTX_set_default_passwd_cb_userdata, SSL_CTX_set_default_passwd_cb_userdata)
SSL_WRAPPER(SSL_CTX_set_ex_data, SSL_CTX_set_ex_data)
SSL_WRAPPER(SSL_CTX_set_options, SSL_CTX_set_options)
SSL_WRAPPER(SSL_CTX_set_quiet_shutdown, SSL_CTX_set_quiet_shutdown)
SSL_WRAPPER(SSL_CTX_set_verify, SSL_CTX_set_verify)
SSL_WRAPPER(SSL_CTX_use_PrivateKey, SSL_CTX_use_PrivateKey)
SSL_WRAPPER(SSL_CTX_use_PrivateKey_file, SSL_CTX_use_PrivateKey_file)
SSL_WRAPPER(SSL_CTX_use_certificate_ASN1, SSL_CTX_use_certificate_ASN1)
SSL_WRAPPER(SSL_CTX_use_certificate_file, SSL_CTX_use_certificate_file)
SSL_WRAPPER(SSL_accept, SSL_accept)
SSL_WRAPPER(SSL_connect, SSL_connect)
SSL_WRAPPER(SSL_ctrl, SSL_ctrl)
SSL_WRAPPER(SSL_free, SSL_free)
SSL_WRAPPER(SSL_get_current_cipher, SSL_get_current_cipher)
SSL_WRAPPER(SSL_get_error, SSL_get_error)
SSL_WRAPPER(SSL_get_ex_data, SSL_get_ex_data)
SSL_WRAPPER(SSL_get_ex_data_X509_STORE_CTX_idx, SSL_get_ex_data_X509_STORE_CTX_idx)
SSL_WRAPPER(SSL_get_shutdown, SSL_get_shutdown)
SSL_WRAPPER(SSL_get_verify_mode, SSL_get_verify_mode)
SSL_WRAPPER(SSL_get_version, SSL_get_version)
SSL_WRAPPER(SSL_load_client_CA_file, SSL_load_client_CA_file)
SSL_WRAPPER(SSL_new, SSL_new)
SSL_WRAPPER(SSL_read, SSL_read)
SSL_WRAPPER(SSL_renegotiate, SSL_renegotiate)
SSL_WRAPPER(SSL_set_bio, SSL_set_bio)
SSL_WRAPPER(SSL_set_client_CA_list, SSL_set_client_CA_list)
SSL_WRAPPER(SSL_set_ex_data, SSL_set_ex_data)
SSL_WRAPPER(SSL_set_fd, SSL_set_fd)
SSL_WRAPPER(SSL_set_msg_callback, SSL_set_msg_callback)
SSL_WRAPPER(SSL_set_verify, SSL_set_verify)
SSL_WRAPPER(SSL_shutdown, SSL_shutdown)
SSL_WRAPPER(SSL_write, SSL_write)
SSL_WRAPPER(TLS_client_method, SSLv23_client_method)
SSL_WRAPPER(TLS_method, SSLv23_method)
SSL_WRAPPER(TLS_server_method, SSLv23_server_method)
SSL_WRAPPER(X509_LOOKUP_ctrl, X509_LOOKUP_ctrl)
SSL_WRAPPER(X509_LOOKUP_file, X509_LOOKUP_file)
SSL_WRAPPER(X509_LOOKUP_hash_dir, X509_LOOKUP_hash_dir)
SSL_WRAPPER(X509_NAME_cmp, X509_NAME_cmp)
SSL_WRAPPER(X509_NAME_hash_ex, X509_NAME_hash_ex)
SSL_WRAPPER(X509_NAME_oneline, X509_NAME_oneline)
SSL_WRAPPER(X509_NAME_print_ex, X509_NAME_print_ex)
SSL_WRAPPER(X509_OBJECT_get0_X509, X509_OBJECT_get0_X509)
SSL_WRAPPER(X509_STORE_CTX_get0_chain, X509_STORE_CTX_get_chain)
SSL_WRAPPER(X509_STORE_CTX_get_error, X509_STORE_CTX_get_error)
SSL_WRAPPER(X509_STORE_CTX_get_ex_data, X509_STORE_CTX_get_ex_data)
SSL_WRAPPER(X509_STORE_add_cert, X509_STORE_add_cert)
SSL_WRAPPER(X509_STORE_add_lookup, X509_STORE_add_lookup)
SSL_WRAPPER(X509_STORE_get0_objects, X509_STORE_get0_objects)
SSL_WRAPPER(X509_STORE_set_flags, X509_STORE_set_flags)
SSL_WRAPPER(X509_check_host, X509_check_host)
SSL_WRAPPER(X509_check_ip_asc, X509_check_ip_asc)
SSL_WRAPPER(X509_cmp, X509_cmp)
SSL_WRAPPER(X509_digest, X509_digest)
SSL_WRAPPER(X509_free, X509_free)
SSL_WRAPPER(X509_get0_notAfter, X509_get0_notAfter)
SSL_WRAPPER(X509_get0_notBefore, X509_get0_notBefore)
SSL_WRAPPER(X509_get_ext_d2i, X509_get_ext_d2i)
SSL_WRAPPER(X509_get_issuer_name, X509_get_issuer_name)
SSL_WRAPPER(X509_get_pubkey, X509_get_pubkey)
SSL_WRAPPER(X509_get_signature_nid, X509_get_signature_nid)
SSL_WRAPPER(X509_get_subject_name, X509_get_subject_name)
SSL_WRAPPER(X509_get_version, X509_get_version)
SSL_WRAPPER(X509_new, X509_new)
SSL_WRAPPER(X509_verify_cert_error_string, X509_verify_cert_error_string)
SSL_WRAPPER(d2i_PrivateKey, d2i_PrivateKey)
SSL_WRAPPER(d2i_PublicKey, d2i_PublicKey)
SSL_WRAPPER(d2i_X509, d2i_X509)
SSL_WRAPPER(i2d_PrivateKey, i2d_PrivateKey)
SSL_WRAPPER(i2d_PublicKey, i2d_PublicKey)
SSL_WRAPPER(i2d_X509, i2d_X509)
SSL_WRAPPER(i2d_X509_AUX, i2d_X509_AUX)

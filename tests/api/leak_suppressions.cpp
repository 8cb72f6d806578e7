// LeakSanitizer's suppressions for the API tests, read when a sanitized run starts.
//
// xmlsec's certificate loader, reached through lasso when a SAML request is signed, drops the file
// BIO it reads the certificate through (about 136 bytes a call). Its stack is unwound only as far
// as OpenSSL's allocator, which has no frame pointers, so the leak can be told apart only by that
// allocator: in this binary, leaks of memory OpenSSL allocated are not reported. Our own OpenSSL
// code is covered by the base tests, which keep every report.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

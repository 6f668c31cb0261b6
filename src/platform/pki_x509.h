// The certificate library the component reads X.509 files with: loading a
// file, decoding PEM or DER, and the few fields the certificate checks need
// (validity dates, issuer names, public key length, signature algorithm).
// It sits over OpenSSL 3; nothing of OpenSSL shows through these types.
//
// Ownership: a certificate belongs to whoever decoded it and is released with
// X509_freeCert. Records whose function says "new" are released with
// kryp_free; everything else returned here belongs to the certificate and
// lives until X509_freeCert. Every call is reentrant: different certificates
// may be used on different threads at once, one certificate by one thread at
// a time.
#ifndef VEX_PLATFORM_PKI_X509_H_
#define VEX_PLATFORM_PKI_X509_H_

#include <cstddef>
#include <cstdint>
#include <memory>

// ---------------------------------------------------------------- memory
// The library's one allocation point, as malloc, calloc and realloc: null
// when out of memory. Everything the library hands out or
// builds for a certificate comes from here; tests make it fail through the
// adapter's seam (osad_fault::kAlloc).
void* kryp_malloc(size_t size);
void* kryp_calloc(size_t count, size_t size);
void* kryp_realloc(void* p, size_t size);
// Releases a buffer or record the library allocated; null does nothing.
void kryp_free(void* p);

// ---------------------------------------------------------------- lists
typedef struct SEC_ListNode {
  struct SEC_ListNode* next;
  struct SEC_ListNode* prev;
  void* data;
} SEC_ListNode;

typedef struct SEC_List {
  SEC_ListNode* first;
  SEC_ListNode* last;
  SEC_ListNode* curr;  // the node last added
  uint32_t count;      // number of elements
} SEC_List;

typedef void (*SEC_ListFreeFunc)(void* data);

// A new empty list, or null when out of memory.
SEC_List* SEC_LIST_new(void);
// Appends `data`; 0 on success, -1 when out of memory or `list` is null.
int SEC_LIST_addElement(SEC_List* list, void* data);
// Releases every node and the list itself, and each element through
// `free_data` when it is given.
void SEC_LIST_deleteAll(SEC_List* list, SEC_ListFreeFunc free_data);
// The first node, the one after `node`, and a node's element; null at the end
// or for a null argument.
SEC_ListNode* SEC_LIST_firstNode(const SEC_List* list);
SEC_ListNode* SEC_LIST_getNextNode(const SEC_List* list, const SEC_ListNode* node);
void* SEC_LIST_getData(const SEC_ListNode* node);

// ---------------------------------------------------------------- files
// Reads the whole file at `path` into a new buffer (*contents, released with
// kryp_free). The buffer holds one NUL byte past the contents, so PEM text can
// be read as a string. Only a regular file is read (OSAD_FopenRegular): a
// FIFO, a device or a directory is refused at once. The result is the length
// in bytes; 0 on failure (the file cannot be opened or read, is no regular
// file, is empty, or is larger than SEC_MAX_FILE_SIZE), with *contents null
// and the error number, where the system gave one, in OSAD_GetLastErr.
constexpr uint32_t SEC_MAX_FILE_SIZE = 16u * 1024u * 1024u;
uint32_t SEC_readDERCodeFromFile(uint8_t** contents, const char* path);

// ---------------------------------------------------------------- certificates
typedef struct X509_CERT X509_CERT;

// What PEM_decode decodes; certificates are the only kind here.
constexpr uint32_t PEM_OBJ_X509_CERT = 0;

// Decodes the first certificate of NUL-terminated PEM text (text before the
// certificate and further certificates after it are passed over). Encrypted
// PEM is refused rather than prompting for a password. Null when there is no
// certificate, or for any other `obj_type`.
X509_CERT* PEM_decode(const char* contents, uint32_t obj_type, const char* password,
                      uint32_t password_len);
// Decodes one DER certificate from the first `length` bytes; *used_len (when
// given) receives the bytes it took. Null when they hold none.
X509_CERT* X509_decodeCert(const uint8_t* contents, uint32_t length, uint32_t* used_len);
// Releases the certificate with all it owns; null does nothing.
void X509_freeCert(X509_CERT* cert);

// ---------------------------------------------------------------- dates
// A certificate's date and time (UTC) as the certificate writes it.
typedef struct SEC_DateTime {
  uint16_t uwYear;
  uint8_t ucMonth;  // 1 to 12
  uint8_t ucDay;
  uint8_t ucHour;
  uint8_t ucMinute;
  uint16_t uwMillSecond;  // always 0: certificates carry whole seconds
  uint8_t ucSecond;
  uint8_t ucUtcOffset;  // always 0: the times are UTC
} SEC_DateTime;

// A new record with the validity start / end, or null when the certificate
// has none or its text is not a well-formed UTCTime (YYMMDDHHMMSSZ) or
// GeneralizedTime (YYYYMMDDHHMMSSZ) holding a real calendar date.
SEC_DateTime* X509_extractNotBefore(const X509_CERT* cert);
SEC_DateTime* X509_extractNotAfter(const X509_CERT* cert);

// Reads an ASN.1 time text of the given kind (V_ASN1_UTCTIME 23 or
// V_ASN1_GENERALIZEDTIME 24) into `out`; false when it does not parse.
bool SEC_parseAsn1Time(const char* text, size_t len, int asn1_type, SEC_DateTime* out);

// ---------------------------------------------------------------- names
// An attribute value as text: its ASN.1 string type (12 UTF8String,
// 19 PrintableString, ...) and its value in UTF-8, NUL-terminated (a value
// holding a NUL byte shows up to that byte).
typedef struct SEC_NameString {
  int32_t iType;
  char* pcData;
} SEC_NameString;

// One attribute of a relative distinguished name.
typedef struct SEC_AttrTypeAndValue {
  int32_t iNid;            // the attribute type (OpenSSL's number for it)
  SEC_NameString* pValue;  // null when the value cannot be shown as text
} SEC_AttrTypeAndValue;

// A distinguished name: a list of relative distinguished names, each itself a
// list of SEC_AttrTypeAndValue, in the certificate's order.
typedef struct SEC_Name {
  uint32_t uiChoice;     // always 0: an RDN sequence
  SEC_List* pRdnList;    // null for an empty name
} SEC_Name;

// The issuer, owned by the certificate; null when out of memory.
const SEC_Name* X509_getIssuerName(X509_CERT* cert);
// The attribute's value, owned by the certificate, or null; *text_len (when
// given) receives the length of its text.
const SEC_NameString* X509_getDataFromAttr(const SEC_AttrTypeAndValue* attr, uint32_t* text_len);

// ---------------------------------------------------------------- public key
typedef struct SEC_PubKey SEC_PubKey;

typedef struct SEC_PubKeyInfo {
  int32_t iKeyType;    // OpenSSL's number for the key's algorithm
  uint32_t uiKeyLen;   // key length in bits as OpenSSL reports it
} SEC_PubKeyInfo;

// The subject's public key, owned by the certificate, or null.
const SEC_PubKey* X509_extractPublicKey(X509_CERT* cert);
// A new record about the key, or null.
SEC_PubKeyInfo* X509_createPubKeyInfo(const SEC_PubKey* key);

// ---------------------------------------------------------------- signature
typedef struct SEC_AlgId {
  int32_t iNid;  // OpenSSL's number for the algorithm (0 when unknown)
} SEC_AlgId;

// The legacy signature algorithms the certificate checks refuse are numbered
// 52 to 58 in this order; every other algorithm gets a number outside.
enum SEC_SignCid : uint32_t {
  CID_MD2WITHRSA = 52,
  CID_MD4WITHRSA = 53,
  CID_MD5WITHRSA = 54,
  CID_SHA1WITHRSA = 55,
  CID_SHA1WITHRSA_OIW = 56,
  CID_DSAWITHSHA1 = 57,
  CID_ECDSAWITHSHA1 = 58,
  // Other algorithms: this base plus OpenSSL's number for them.
  CID_OTHER_BASE = 0x10000,
};

// The certificate's outer signatureAlgorithm, owned by the certificate.
const SEC_AlgId* X509_getSignAlgId(X509_CERT* cert);
// The library's number for the algorithm; CID_OTHER_BASE for a null one.
uint32_t X509_getCIDFromAlgId(const SEC_AlgId* alg);

// ---------------------------------------------------------------- ownership
// Owners that release what the library handed out with the function it
// belongs to, on every path: a certificate with X509_freeCert, a "new" record
// or a file buffer with kryp_free.
struct X509CertDeleter {
  void operator()(X509_CERT* cert) const { X509_freeCert(cert); }
};
struct KrypDeleter {
  void operator()(void* p) const { kryp_free(p); }
};
using X509CertPtr = std::unique_ptr<X509_CERT, X509CertDeleter>;
template <typename T>
using KrypPtr = std::unique_ptr<T, KrypDeleter>;

#endif  // VEX_PLATFORM_PKI_X509_H_

/*
 * The "torvan:key" text of locators. Every field is escaped byte by byte (letters and
 * digits stay, everything else becomes "%" and two lower-case hex digits), so the
 * separators "/", ",", "(" and ")" never occur inside a field and a reader can split the
 * text without knowing what the fields hold.
 *
 * Texts come from files: the reader bounds the nesting of lists and pairs, so neither it
 * nor copy, free and the writer recurse without bound on a crafted text.
 */

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "escape.h"
#include "keyLocatorInt.h"
#include "base64.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "str.h"
#include "checks.h"

namespace {

// Turns a tree of locators into text and builds the tree again from such text. Writing appends to
// an Out buffer while WriteLocator walks the tree, calling itself for list members and for the
// locator inside a pair. Reading moves a Cursor forward: each step takes a Field up to a separator
// and unescapes it, while the body of a list or pair is cut out first and read through a cursor of
// its own. The two halves mirror each other, so the name tables, the order of fields and the two
// markers have to change on both sides together.
const char kTag[] = "torvan:key";
const char kAbsent[] = "<TORVAN-NULL>";
const char kEmpty[] = "<TORVAN-EMPTYSTRING>";

// The order must follow the locator type values: WriteLocator indexes this table by type, and
// ParseLocator turns the index of a matching name back into a type.
const char *const kTypeNames[] = {NULL,     "null",   "rawkey", "phrase", "ldap",
                                  "script", "role",   "list",   "pair"};
// Indexed by role code in WriteIndirect. ParseIndirect casts the matching index back to a role
// code and has the number of names written into its loop.
const char *const kRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

// Compares without regard to case, so a type name "List" reads as "list". The lengths are compared
// first because a view need not end in a NUL, and a mere prefix must not match.
bool
SameText(std::string_view a, const char *b)
{
   size_t n = strlen(b);
   return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

/* ---- Writing ---- */

/* A growing text whose old buffers are wiped as it grows: it carries wrapped keys. */
class Out {
public:
   Out() = default;
   Out(const Out &) = delete;
   Out &operator=(const Out &) = delete;
   ~Out() { KeyLocatorFreeSecret(buf_, cap_); }

   // Appends raw bytes without escaping, so structure and markers go through here directly while
   // field contents go through AddField. False means memory ran out; the text so far is then
   // unchanged.
   bool Add(const void *bytes, size_t length)
   {
      if (length > cap_ - size_ && !Grow(length)) {
         return false;
      }
      memcpy(buf_ + size_, bytes, length);
      size_ += length;
      return true;
   }
   bool Add(const char *text) { return Add(text, strlen(text)); }
   // Hands the malloc'd buffer to the caller, who must free it. Clearing the members leaves the
   // destructor nothing to wipe or free.
   char *Release()
   {
      char *b = buf_;
      buf_ = NULL;
      cap_ = size_ = 0;
      return b;
   }

private:
   // Doubles the capacity from at least 64 until the new bytes fit. With 60 of 64 bytes used and
   // 10 more wanted, 4 free bytes are too few, so the capacity becomes 128.
   bool Grow(size_t more)
   {
      size_t want = cap_ < 64 ? 64 : cap_;
      while (want - size_ < more) {
         // Stops before the doubling could wrap around to a small size.
         if (want > SIZE_MAX / 2) {
            return false;
         }
         want *= 2;
      }
      char *n = (char *)malloc(want);
      if (n == NULL) {
         return false;
      }
      if (size_ != 0) {
         memcpy(n, buf_, size_);
      }
      // The old buffer goes only after its contents are copied, so a failed malloc above leaves
      // the text whole.
      KeyLocatorFreeSecret(buf_, cap_);
      buf_ = n;
      cap_ = want;
      return true;
   }

   char *buf_ = NULL;
   size_t cap_ = 0;
   // Stays at or below cap_, which keeps the subtraction in Add from wrapping.
   size_t size_ = 0;
};

/* A field: absent (NULL) and empty values are written as their markers. */
bool
AddField(Out *out, const void *bytes, size_t length)
{
   // The markers go out unescaped. The reader refuses a field of no bytes at all, so an empty
   // value needs a text of its own.
   if (bytes == NULL) {
      return out->Add(kAbsent);
   }
   if (length == 0) {
      return out->Add(kEmpty);
   }
   static const char hex[] = "0123456789abcdef";
   const uint8 *p = (const uint8 *)bytes;
   for (size_t i = 0; i < length; i++) {
      uint8 c = p[i];
      if (isascii(c) && isalnum(c)) {
         if (!out->Add(&c, 1)) {
            return false;
         }
      } else {
         // A "/" is byte 0x2f, so it is written as "%2f": the high four bits pick the first digit
         // and the low four the second.
         char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
         if (!out->Add(esc, 3)) {
            return false;
         }
      }
   }
   return true;
}

bool
AddTextField(Out *out, const char *text)
{
   return AddField(out, text, text == NULL ? 0 : strlen(text));
}

KeyLocatorError WriteLocator(Out *out, const KeyLocator *l);

KeyLocatorError
WriteRawKey(Out *out, const KeyLocator *l)
{
   // The wrapped text is made once per locator: wrapping draws a new salt every time.
   if (l->u.raw.wrapped == NULL) {
      char *text;
      size_t length;
      if (CryptoKey_Export(l->u.raw.key, KeyLocatorPassPhrase(), &text, &length) != 0) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      char *wrapped = (char *)KeyLocatorCopyBytes(text, length);
      KeyLocatorFreeSecret(text, length);
      if (wrapped == NULL) {
         return KEYLOCATOR_ERROR_MEM;
      }
      // The cache is filled through a const pointer: the first writing of a raw key changes its
      // locator, and later writings give the same text.
      const_cast<KeyLocator *>(l)->u.raw.wrapped = wrapped;
   }
   return AddTextField(out, l->u.raw.wrapped) ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

KeyLocatorError
WriteIndirect(Out *out, const KeyLocatorRecord *r)
{
   // Once ok is false the later steps are skipped, so one check at the end covers them all. The
   // fields of each type follow in the order in which ParseIndirect takes them.
   bool ok = AddTextField(out, r->uniqueId) && out->Add("/");
   switch (r->type) {
   case KEYLOCATOR_TYPE_PHRASE: {
      const KeyLocatorPhrase *p = (const KeyLocatorPhrase *)r;
      ok = ok && AddField(out, p->params, p->paramsLength);
      break;
   }
   case KEYLOCATOR_TYPE_LDAP: {
      const KeyLocatorLdap *d = (const KeyLocatorLdap *)r;
      // The longest 32-bit value, "-2147483648", needs 12 bytes with its NUL.
      char port[16];
      Str_Sprintf(port, sizeof port, "%d", d->port);
      ok = ok && AddTextField(out, d->server) && out->Add("/") &&
           AddTextField(out, d->base) && out->Add("/") && AddTextField(out, port) &&
           out->Add("/") && AddTextField(out, d->flag ? "TRUE" : "FALSE") && out->Add("/") &&
           AddTextField(out, d->target);
      break;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      const KeyLocatorScript *s = (const KeyLocatorScript *)r;
      ok = ok && AddTextField(out, s->path) && out->Add("/") &&
           AddField(out, s->data, s->dataSize);
      break;
   }
   case KEYLOCATOR_TYPE_ROLE: {
      KeyLocatorRoleCode role = ((const KeyLocatorRole *)r)->role;
      // The role is used as an index just below, so it must lie within the name table.
      ASSERT(role >= KEYLOCATOR_ROLE_OBFUSCATION && role <= KEYLOCATOR_ROLE_SERVER);
      ok = ok && AddTextField(out, kRoleNames[role]);
      break;
   }
   default:
      NOT_REACHED();
   }
   return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

// Writes the body as "(locator,hash,data)". The locator is unescaped structure and may hold commas
// inside its own parentheses; the hash and the Base64 data are escaped fields.
KeyLocatorError
WritePair(Out *out, const KeyLocatorPair *p)
{
   if (!out->Add("(")) {
      return KEYLOCATOR_ERROR_MEM;
   }
   KeyLocatorError err = WriteLocator(out, p->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   const char *hash = p->keyedHash == NULL ? NULL : CryptoKeyedHash_ToString(p->keyedHash);
   if (hash == NULL) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   WipedText base64;
   // Base64 may contain "/", "+" and "=", so its text is escaped like other fields. Empty data
   // give an empty text, which becomes the empty marker.
   if (!Base64_EasyEncode(p->data, p->dataSize, &base64.text)) {
      return KEYLOCATOR_ERROR_MEM;
   }
   bool ok = out->Add(",") && AddTextField(out, hash) && out->Add(",") &&
             AddTextField(out, base64.text) && out->Add(")");
   return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

KeyLocatorError
WriteLocator(Out *out, const KeyLocator *l)
{
   ASSERT(l->type >= KEYLOCATOR_TYPE_NULL && l->type <= KEYLOCATOR_TYPE_PAIR);
   if (!out->Add(kTypeNames[l->type]) || !out->Add("/")) {
      return KEYLOCATOR_ERROR_MEM;
   }
   switch (l->type) {
   case KEYLOCATOR_TYPE_NULL:
      // The marker as an ordinary text, so escaped like any other.
      return AddTextField(out, kEmpty) ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
   case KEYLOCATOR_TYPE_RAWKEY:
      return WriteRawKey(out, l);
   case KEYLOCATOR_TYPE_LIST: {
      if (!out->Add("(")) {
         return KEYLOCATOR_ERROR_MEM;
      }
      for (KeyLocator *m = KeyLocator_ListFirst(l); m != NULL; m = KeyLocator_ListNext(l, m)) {
         // Commas stand between members, not before the first. A list without members becomes
         // "list/()", which ParseList reads back as an empty list.
         if (m != KeyLocator_ListFirst(l) && !out->Add(",")) {
            return KEYLOCATOR_ERROR_MEM;
         }
         KeyLocatorError err = WriteLocator(out, m);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
      }
      return out->Add(")") ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
   }
   case KEYLOCATOR_TYPE_PAIR:
      return WritePair(out, l->u.pair);
   default:
      return WriteIndirect(out, l->u.record);
   }
}

/* ---- Reading ---- */

/* The part of the text a locator is read from. */
struct Cursor {
   // The next byte to read. Successful reads move it past the separator they stopped at, or leave
   // it at end.
   const char *p;
   const char *end;
};

/* A field separator: a byte, or none when a field runs to the end of its text. */
const int kToEnd = -1;

/* An unescaped field; absent is set for the absent marker. */
struct Field {
   WipedBuffer bytes;   /* the unescaped bytes and a NUL */
   size_t size = 0;     /* without that NUL */
   bool absent = false;
};

// Takes the bytes up to sep or the end of the text, unescapes them and moves the cursor on. From
// "a%2fb/x" with "/" as separator it yields "a/b" with size 3 and leaves the cursor at "x". On
// failure the cursor stays where it was.
bool
NextField(Cursor *c, int sep, bool allowAbsent, Field *f)
{
   const char *stop = c->p;
   while (stop < c->end && *stop != sep) {
      stop++;
   }
   // An empty value must come as its marker. This also catches a text that ends too early, since
   // the cursor is then already at the end.
   if (stop == c->p) {
      return false;
   }
   // Unescaping never lengthens a text, so the raw length plus a NUL is enough.
   f->bytes.data = (uint8 *)malloc((size_t)(stop - c->p) + 1);
   if (f->bytes.data == NULL) {
      return false;
   }
   size_t n = 0;
   for (const char *q = c->p; q < stop; q++) {
      if (*q != '%') {
         f->bytes.data[n++] = (uint8)*q;
         continue;
      }
      // The bounds are tested before each digit is read, so an escape cut short, such as "%4" at
      // the end of a field, is refused and not read past its end.
      int hi = q + 1 < stop ? Escape_HexDigitValue(q[1]) : -1;
      int lo = q + 2 < stop ? Escape_HexDigitValue(q[2]) : -1;
      if (hi < 0 || lo < 0) {
         return false;
      }
      f->bytes.data[n++] = (uint8)(hi << 4 | lo);
      q += 2;
   }
   f->bytes.data[n] = '\0';
   f->bytes.length = n + 1;
   f->size = n;
   std::string_view text((const char *)f->bytes.data, n);
   // The markers are looked for after unescaping, so the raw form and the escaped form that
   // WriteLocator uses for a null locator both count.
   if (SameText(text, kAbsent)) {
      if (!allowAbsent) {
         return false;
      }
      // The size still holds the marker's length here, so callers must test absent before they use
      // the bytes.
      f->absent = true;
   } else if (SameText(text, kEmpty)) {
      // Zeroing the marker makes the buffer read as an empty C string too, which agrees with the
      // size of 0 for callers that use strlen.
      OPENSSL_cleanse(f->bytes.data, n);
      f->size = 0;
   }
   c->p = stop < c->end ? stop + 1 : stop;
   return true;
}

/* The unescaped length of a field that is present. */
size_t
Length(const Field &f)
{
   return f.size;
}

/* A heap copy of a text field, or NULL for an absent one; false when memory fails. */
bool
TakeText(Field *f, char **out)
{
   *out = NULL;
   // An absent value is a success that leaves NULL, so a false result stands for failed memory
   // alone.
   if (f->absent) {
      return true;
   }
   *out = (char *)KeyLocatorCopyBytes(f->bytes.data, Length(*f));
   return *out != NULL;
}

KeyLocatorError ParseLocator(Cursor *c, int endSep, int depth, KeyLocator **out);

// The field must be there and must be the empty marker; anything else after "null/" is refused.
KeyLocatorError
ParseNull(Cursor *c, int endSep)
{
   Field f;
   if (!NextField(c, endSep, false, &f) || Length(f) != 0) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
ParseRawKey(Cursor *c, int endSep, KeyLocator *l)
{
   Field f;
   if (!NextField(c, endSep, false, &f)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   size_t length = Length(f);
   // The key is stored in the locator at once, so ParseLocator's holder owns it if a later step
   // fails.
   if (CryptoKey_Import(f.bytes.text(), length, KeyLocatorPassPhrase(), &l->u.raw.key) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // Kept only when it is a text: an inner NUL would not write back the same.
   if (strlen(f.bytes.text()) == length) {
      l->u.raw.wrapped = (char *)KeyLocatorCopyBytes(f.bytes.data, length);
      if (l->u.raw.wrapped == NULL) {
         return KEYLOCATOR_ERROR_MEM;
      }
   }
   return KEYLOCATOR_SUCCESS;
}

/* The leading decimal integer, 0 when there is none; false beyond the signed 32-bit range. */
bool
ParsePort(const char *text, int32 *port)
{
   const char *p = text;
   while (isspace((unsigned char)*p)) {
      p++;
   }
   bool negative = *p == '-';
   if (*p == '-' || *p == '+') {
      p++;
   }
   int64 value = 0;
   for (; isdigit((unsigned char)*p); p++) {
      value = value * 10 + (*p - '0');
      // Stopping here keeps value far from overflowing 64 bits however many digits follow. One
      // past INT32_MAX is let through because "-2147483648" is valid; without the minus sign the
      // range check below refuses it.
      if (value > (int64)INT32_MAX + 1) {
         return false;
      }
   }
   value = negative ? -value : value;
   if (value > INT32_MAX || value < INT32_MIN) {
      return false;
   }
   *port = (int32)value;
   return true;
}

// Fills the record that KeyLocatorAlloc made, first the id and then the fields of its type. The
// last field ends at endSep, the earlier ones at "/". Whatever was stored before a failure stays
// in the record for the caller's holder.
KeyLocatorError
ParseIndirect(Cursor *c, int endSep, KeyLocator *l)
{
   KeyLocatorRecord *r = l->u.record;
   Field id;
   if (!NextField(c, '/', false, &id)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   if (!TakeText(&id, &r->uniqueId)) {
      return KEYLOCATOR_ERROR_MEM;
   }
   switch (r->type) {
   case KEYLOCATOR_TYPE_PHRASE: {
      KeyLocatorPhrase *p = (KeyLocatorPhrase *)r;
      Field params;
      if (!NextField(c, endSep, false, &params)) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      size_t length = Length(params);
      if (length > UINT32_MAX) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      p->params = KeyLocatorCopyBytes(params.bytes.data, length);
      p->paramsLength = (uint32)length;
      return p->params != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
   }
   case KEYLOCATOR_TYPE_LDAP: {
      KeyLocatorLdap *d = (KeyLocatorLdap *)r;
      Field server, base, port, flag, target;
      // The fields are read strictly from left to right, since each call starts where the one
      // before stopped. Only server and base may be absent.
      if (!NextField(c, '/', true, &server) || !NextField(c, '/', true, &base) ||
          !NextField(c, '/', false, &port) || !NextField(c, '/', false, &flag) ||
          !NextField(c, endSep, false, &target)) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      if (!ParsePort(port.bytes.text(), &d->port)) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      std::string_view flagText(flag.bytes.text(), Length(flag));
      if (SameText(flagText, "TRUE")) {
         d->flag = TRUE;
      } else if (!SameText(flagText, "FALSE")) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      return TakeText(&server, &d->server) && TakeText(&base, &d->base) &&
                   TakeText(&target, &d->target)
                ? KEYLOCATOR_SUCCESS
                : KEYLOCATOR_ERROR_MEM;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      KeyLocatorScript *s = (KeyLocatorScript *)r;
      Field path, data;
      if (!NextField(c, '/', false, &path) || !NextField(c, endSep, true, &data)) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      if (!TakeText(&path, &s->path)) {
         return KEYLOCATOR_ERROR_MEM;
      }
      if (data.absent) {
         return KEYLOCATOR_SUCCESS;
      }
      // The whole unescaped data, and a terminating NUL unless the data end in one.
      size_t length = Length(data);
      // "ab" is stored as 3 bytes with its NUL. Written out that is "ab%00", which already ends in
      // a NUL and so is stored as 3 bytes again: repeated round trips do not make the data grow.
      if (length == 0 || data.bytes.data[length - 1] != '\0') {
         length++;
      }
      if (length > UINT32_MAX) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      s->data = KeyLocatorCopyBytes(data.bytes.data, length);
      s->dataSize = (uint32)length;
      return s->data != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
   }
   case KEYLOCATOR_TYPE_ROLE: {
      Field name;
      if (!NextField(c, endSep, false, &name)) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      std::string_view text(name.bytes.text(), Length(name));
      for (int i = 0; i < 4; i++) {
         if (SameText(text, kRoleNames[i])) {
            ((KeyLocatorRole *)r)->role = (KeyLocatorRoleCode)i;
            return KEYLOCATOR_SUCCESS;
         }
      }
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   default:
      NOT_REACHED();
   }
}

/*
 * The text between a compound body's parentheses; the cursor moves past the ")" and the
 * locator's end separator. Fields are escaped, so every parenthesis is structure.
 */
KeyLocatorError
Parenthesised(Cursor *c, int endSep, Cursor *inner)
{
   if (c->p >= c->end || *c->p != '(') {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   size_t open = 0;
   const char *q = c->p;
   for (; q < c->end; q++) {
      if (*q == '(') {
         open++;
      } else if (*q == ')' && --open == 0) {
         break;
      }
   }
   if (q >= c->end) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   const char *after = q + 1;
   // Only the end of the text or the expected separator may follow, so "(a)x" is refused.
   if (after < c->end && *after != endSep) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   inner->p = c->p + 1;
   inner->end = q;
   c->p = after < c->end ? after + 1 : after;
   std::string_view body(inner->p, (size_t)(inner->end - inner->p));
   if (SameText(body, kAbsent)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   if (SameText(body, kEmpty)) {
      inner->p = inner->end;
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
ParseList(Cursor *c, int endSep, int depth, KeyLocator *l)
{
   Cursor inner;
   KeyLocatorError err = Parenthesised(c, endSep, &inner);
   while (err == KEYLOCATOR_SUCCESS && inner.p < inner.end) {
      KeyLocator *member;
      // Each member ends at a comma or at the end of the body. Commas inside a nested list or pair
      // do not count, because Parenthesised steps over that whole body.
      err = ParseLocator(&inner, ',', depth, &member);
      if (err == KEYLOCATOR_SUCCESS) {
         KeyLocator_ListAddLast(l, member);
      }
   }
   return err;
}

KeyLocatorError
ParsePair(Cursor *c, int endSep, int depth, KeyLocatorPair *p)
{
   Cursor inner;
   KeyLocatorError err = Parenthesised(c, endSep, &inner);
   if (err == KEYLOCATOR_SUCCESS) {
      // The locator is read first and consumes its comma, which leaves the cursor at the hash.
      err = ParseLocator(&inner, ',', depth, &p->locator);
   }
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   Field hash, data;
   if (!NextField(&inner, ',', false, &hash) || !NextField(&inner, kToEnd, false, &data)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   if (CryptoKeyedHash_FromString(hash.bytes.text(), &p->keyedHash) != 0) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   size_t length = Length(data);
   if (strlen(data.bytes.text()) != length) {
      return KEYLOCATOR_ERROR_MEM;   // an inner NUL is no Base64
   }
   WipedBuffer bytes;
   // The decoded length is checked before it is narrowed to the 32-bit dataSize.
   if (!Base64_EasyDecode(data.bytes.text(), &bytes.data, &bytes.length) ||
       bytes.length > UINT32_MAX) {
      return KEYLOCATOR_ERROR_MEM;
   }
   p->data = KeyLocatorCopyBytes(bytes.data, bytes.length);
   p->dataSize = (uint32)bytes.length;
   return p->data != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_MEM;
}

// Reads one locator, from its type name through endSep. The separator depends on the place: "/" at
// the top, "," inside a list or pair. On failure *out is NULL and the partly built locator stays
// with its holder.
KeyLocatorError
ParseLocator(Cursor *c, int endSep, int depth, KeyLocator **out)
{
   *out = NULL;
   Field typeName;
   if (!NextField(c, '/', false, &typeName)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   std::string_view name(typeName.bytes.text(), Length(typeName));
   int type = KEYLOCATOR_TYPE_NULL;
   while (type <= KEYLOCATOR_TYPE_PAIR && !SameText(name, kTypeNames[type])) {
      type++;
   }
   if (type > KEYLOCATOR_TYPE_PAIR) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   bool compound = type == KEYLOCATOR_TYPE_LIST || type == KEYLOCATOR_TYPE_PAIR;
   // Depth counts the lists and pairs around this locator, 0 at the top. The test comes before
   // anything is allocated or the body is entered.
   if (compound && depth >= KEYLOCATOR_MAX_NESTING) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   LocatorHolder made;
   made.locator = KeyLocatorAlloc((KeyLocatorType)type);
   if (made.locator == NULL) {
      return KEYLOCATOR_ERROR_MEM;
   }
   KeyLocatorError err;
   switch (type) {
   case KEYLOCATOR_TYPE_NULL:
      err = ParseNull(c, endSep);
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      err = ParseRawKey(c, endSep, made.locator);
      break;
   case KEYLOCATOR_TYPE_LIST:
      err = ParseList(c, endSep, depth + 1, made.locator);
      break;
   case KEYLOCATOR_TYPE_PAIR:
      err = ParsePair(c, endSep, depth + 1, made.locator->u.pair);
      break;
   default:
      err = ParseIndirect(c, endSep, made.locator);
      break;
   }
   if (err == KEYLOCATOR_SUCCESS) {
      *out = made.release();
   }
   return err;
}

} // namespace

KeyLocatorError
KeyLocator_ToUrl(const KeyLocator *locator, char **text)
{
   ASSERT(locator != NULL && text != NULL);
   *text = NULL;
   Out out;
   if (!out.Add(kTag) || !out.Add("/")) {
      return KEYLOCATOR_ERROR_MEM;
   }
   KeyLocatorError err = WriteLocator(&out, locator);
   // The length of 1 appends the literal's own NUL, which ends the text for callers that use
   // strlen.
   if (err == KEYLOCATOR_SUCCESS && !out.Add("", 1)) {
      err = KEYLOCATOR_ERROR_MEM;
   }
   if (err == KEYLOCATOR_SUCCESS) {
      *text = out.Release();
   }
   return err;
}

KeyLocatorError
KeyLocator_FromUrl(const char *text, KeyLocator **locator)
{
   ASSERT(text != NULL && locator != NULL);
   *locator = NULL;
   Cursor c = {text, text + strlen(text)};
   Field tag;
   if (!NextField(&c, '/', false, &tag) || !SameText(std::string_view(tag.bytes.text(),
                                                                     Length(tag)), kTag)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   // The writer puts no "/" after the last field, so at the top level that field normally runs to
   // the end of the text.
   return ParseLocator(&c, '/', 0, locator);
}

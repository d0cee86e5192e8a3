/*
 * The text form of key locators: golden texts, the reader's leniencies and refusals, and
 * round trips of every locator type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "keyLocatorTestUtil.h"

namespace {

using namespace locator_test;

// The writer escapes the angle brackets and the hyphen of the marker as lower-case hex and leaves
// its letters in upper case.
const char kNullText[] = "torvan:key/null/%3cTORVAN%2dEMPTYSTRING%3e";

// Builds the escaped form the writer is expected to give: ASCII letters and digits stay, and any
// other character becomes a percent sign and two lower-case hex digits, so "=" turns into "%3d".
std::string
Escaped(const char *text)
{
   std::string out;
   for (const char *p = text; *p != '\0'; p++) {
      char buf[4];
      if (isalnum((unsigned char)*p)) {
         out += *p;
      } else {
         // The cast keeps a byte above 0x7f from being sign-extended, which would print more than
         // two digits and be cut off by the four-byte buffer.
         snprintf(buf, sizeof buf, "%%%02x", (unsigned char)*p);
         out += buf;
      }
   }
   return out;
}

TEST(KeyLocatorText, NullLocatorHasItsGoldenText)
{
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_CreateNull(&l), KEYLOCATOR_SUCCESS);
   Locator owned(l);
   EXPECT_EQ(ToUrl(l), kNullText);

   // The marker is accepted escaped, plain and in lower case, though the writer gives only the
   // first form.
   for (const char *text : {kNullText, "torvan:key/null/<TORVAN-EMPTYSTRING>",
                            "torvan:key/null/<torvan-emptystring>"}) {
      Locator back;
      ASSERT_EQ(Parse(text, &back), KEYLOCATOR_SUCCESS) << text;
      EXPECT_EQ(KeyLocator_GetType(back.get()), KEYLOCATOR_TYPE_NULL);
   }
   Locator bad;
   // A null locator still needs a body, and only the empty-string marker will do. The marker for
   // an absent value is refused like any other word.
   EXPECT_EQ(Parse("torvan:key/null/x", &bad), KEYLOCATOR_ERROR_BAD_FORMAT);
   EXPECT_EQ(Parse("torvan:key/null/<TORVAN-NULL>", &bad), KEYLOCATOR_ERROR_BAD_FORMAT);
}

TEST(KeyLocatorText, EmptyListIsTwoParentheses)
{
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_CreateList(&l), KEYLOCATOR_SUCCESS);
   Locator owned(l);
   EXPECT_EQ(ToUrl(l), "torvan:key/list/()");
   Locator back;
   ASSERT_EQ(Parse("torvan:key/list/()", &back), KEYLOCATOR_SUCCESS);
   EXPECT_TRUE(KeyLocator_IsEmptyList(back.get()));
   // The empty-string marker between the parentheses is a second spelling of the empty list. It
   // does not become a member.
   ASSERT_EQ(Parse("torvan:key/list/(<TORVAN-EMPTYSTRING>)", &back), KEYLOCATOR_SUCCESS);
   EXPECT_TRUE(KeyLocator_IsEmptyList(back.get()));
}

TEST(KeyLocatorText, RoleNamesAreWrittenLowerAndReadInAnyCase)
{
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &l), KEYLOCATOR_SUCCESS);
   Locator owned(l);
   const char *id = KeyLocator_GetRecord(l)->uniqueId;
   // Twelve characters with one closing "=" is the length of eight bytes in Base64. The "=" is not
   // alphanumeric, so the text shows it as "%3d".
   EXPECT_EQ(strlen(id), 12u);
   EXPECT_EQ(id[11], '=');
   EXPECT_EQ(ToUrl(l), std::string("torvan:key/role/") + Escaped(id) + "/server");

   Locator back;
   // The reader takes an id of any shape, such as "x", and does not ask for the twelve-character
   // form that new locators get.
   ASSERT_EQ(Parse("torvan:key/role/x/SERVER", &back), KEYLOCATOR_SUCCESS);
   const KeyLocatorRole *role = (const KeyLocatorRole *)KeyLocator_GetRecord(back.get());
   EXPECT_EQ(role->role, KEYLOCATOR_ROLE_SERVER);
   EXPECT_STREQ(role->head.uniqueId, "x");
}

TEST(KeyLocatorText, LdapKeepsAbsentServerAndBase)
{
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_CreateLdap(NULL, NULL, -389, TRUE, "cn=disk", &l), KEYLOCATOR_SUCCESS);
   Locator owned(l);
   std::string text = ToUrl(l);
   // The search starts at the slash after the id, whose value the test does not fix. The absent
   // markers are written without escapes, while the minus sign of the port becomes "%2d".
   EXPECT_NE(text.find("/<TORVAN-NULL>/<TORVAN-NULL>/%2d389/TRUE/cn%3ddisk"), std::string::npos)
      << text;
   Locator back;
   ASSERT_EQ(Parse(text, &back), KEYLOCATOR_SUCCESS);
   const KeyLocatorLdap *d = (const KeyLocatorLdap *)KeyLocator_GetRecord(back.get());
   EXPECT_EQ(d->server, nullptr);
   EXPECT_EQ(d->base, nullptr);
   EXPECT_STREQ(d->target, "cn=disk");

   // The copy is made from the locator that was read back, so the port and the flag must survive
   // writing, reading and copying.
   KeyLocator *copy;
   ASSERT_EQ(KeyLocator_Copy(back.get(), &copy), KEYLOCATOR_SUCCESS);
   Locator ownedCopy(copy);
   const KeyLocatorLdap *c = (const KeyLocatorLdap *)KeyLocator_GetRecord(copy);
   EXPECT_EQ(c->port, -389);
   EXPECT_TRUE(c->flag);
}

TEST(KeyLocatorText, LdapPortTakesLeadingDigitsWithinRange)
{
   // Digits are read up to the first other character, so "12ab" gives 12 and "none" gives 0. After
   // unescaping, -2147483648 just fits in 32 bits, while 2147483648 is one too large and is
   // refused instead of wrapping.
   struct Case {
      const char *port;
      KeyLocatorError err;
      int32 value;
   } cases[] = {
      {"636", 0, 636},         {"12ab", 0, 12},          {"none", 0, 0},
      {"%2d2147483648", 0, INT32_MIN}, {"2147483648", KEYLOCATOR_ERROR_BAD_FORMAT, 0},
      {"99999999999999999999", KEYLOCATOR_ERROR_BAD_FORMAT, 0},
   };
   for (const Case &c : cases) {
      Locator l;
      std::string text = std::string("torvan:key/ldap/x/s/b/") + c.port + "/false/t";
      ASSERT_EQ(Parse(text, &l), c.err) << c.port;
      if (c.err == 0) {
         EXPECT_EQ(((const KeyLocatorLdap *)KeyLocator_GetRecord(l.get()))->port, c.value);
      }
   }
}

TEST(KeyLocatorText, ScriptDataKeepTheirFullLength)
{
   // Data read back end in a NUL. Four bytes that already end in one stay four, while the three
   // bytes of "a\0b" come back as four. Absent data stay a null pointer with size 0.
   struct Case {
      std::string data;
      bool present;
      const char *written;
      uint32 sizeBack;
   } cases[] = {
      {std::string("abc\0", 4), true, "/abc%00", 4},
      {"", false, "/<TORVAN-NULL>", 0},
      {std::string("a\0b", 3), true, "/a%00b", 4},  // an inner NUL no longer cuts the data
   };
   for (const Case &c : cases) {
      KeyLocator *l;
      ASSERT_EQ(KeyLocator_CreateScript("/bin/key", c.present ? (const uint8 *)c.data.data() : NULL,
                                        (uint32)c.data.size(), &l),
                KEYLOCATOR_SUCCESS);
      Locator owned(l);
      std::string text = ToUrl(l);
      // Only the end of the text is compared, because the id in front of it differs from one
      // locator to the next.
      EXPECT_EQ(text.substr(text.size() - strlen(c.written)), c.written);
      Locator back;
      ASSERT_EQ(Parse(text, &back), KEYLOCATOR_SUCCESS);
      const KeyLocatorScript *s = (const KeyLocatorScript *)KeyLocator_GetRecord(back.get());
      EXPECT_STREQ(s->path, "/bin/key");
      EXPECT_EQ(s->dataSize, c.sizeBack);
      EXPECT_EQ(s->data != NULL, c.present);
      if (c.present) {
         // The comparison covers the original bytes only; the line below checks the final NUL.
         EXPECT_EQ(memcmp(s->data, c.data.data(), c.data.size()), 0);
         EXPECT_EQ(s->data[s->dataSize - 1], 0);
      }
   }
}

TEST(KeyLocatorText, HighBytesRoundTrip)
{
   std::string data;
   std::string escaped;
   // These are the 128 byte values that are negative where char is signed, so a missing cast in
   // the writer or the reader would show up here.
   for (int b = 0x80; b <= 0xff; b++) {
      data += (char)b;
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02x", b);
      escaped += buf;
   }
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_CreateScript("p", (const uint8 *)data.data(), (uint32)data.size(), &l),
             KEYLOCATOR_SUCCESS);
   Locator owned(l);
   std::string text = ToUrl(l);
   EXPECT_NE(text.find(escaped), std::string::npos);
   Locator back;
   ASSERT_EQ(Parse(text, &back), KEYLOCATOR_SUCCESS);
   const KeyLocatorScript *s = (const KeyLocatorScript *)KeyLocator_GetRecord(back.get());
   // The data do not end in a NUL, so the reader adds one and the size grows from 128 to 129.
   ASSERT_EQ(s->dataSize, data.size() + 1);
   EXPECT_EQ(std::string((const char *)s->data, data.size()), data);
}

TEST(KeyLocatorText, ReaderIsLenientWhereTheFormAllows)
{
   // An escaped colon, letters of either case, upper-case hex digits and further parts after a
   // slash are all accepted. The ending "/more" is ignored, whereas "()x" without the slash is
   // refused in the next test.
   for (const char *text :
        {"torvan%3akey/null/%3cTORVAN%2dEMPTYSTRING%3e", "TORVAN:KEY/NULL/%3Ctorvan%2Demptystring%3E",
         "torvan:key/null/%3cTORVAN%2dEMPTYSTRING%3e/more", "Torvan:Key/LiSt/()",
         "torvan:key/list/()/more"}) {
      Locator l;
      EXPECT_EQ(Parse(text, &l), KEYLOCATOR_SUCCESS) << text;
   }
}

TEST(KeyLocatorText, MalformedTextsAreRefused)
{
   // Faults in the shape of the text give BAD_FORMAT. A body that is no key and an unaccepted MAC
   // name give CRYPTO, and sealed data that are not Base64, here "**", give MEM. Callers see these
   // codes, so they are part of what is tested.
   struct Case {
      const char *text;
      KeyLocatorError err;
   } cases[] = {
      {"torvan:key/list/(", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/list/(null/<TORVAN-EMPTYSTRING>", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/list/()x", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/list/(<TORVAN-NULL>)", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key//null", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/null/%3", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/null/%zz", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/null", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:lock/null/<TORVAN-EMPTYSTRING>", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/vault/x", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/role/x/boss", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/role/<TORVAN-NULL>/server", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/ldap/x/s/b/1/MAYBE/t", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/ldap/x/s/b/1/TRUE/%3cTORVAN%2dNULL%3e", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"torvan:key/rawkey/junk", KEYLOCATOR_ERROR_CRYPTO},
      {"torvan:key/pair/(null/<TORVAN-EMPTYSTRING>,HMAC%2dMD5,AAAA)", KEYLOCATOR_ERROR_CRYPTO},
      {"torvan:key/pair/(null/<TORVAN-EMPTYSTRING>,HMAC%2dSHA%2d1,%2a%2a)", KEYLOCATOR_ERROR_MEM},
      {"torvan:key/pair/(null/<TORVAN-EMPTYSTRING>,HMAC%2dSHA%2d1)", KEYLOCATOR_ERROR_BAD_FORMAT},
   };
   for (const Case &c : cases) {
      Locator l;
      EXPECT_EQ(Parse(c.text, &l), c.err) << c.text;
   }
}

TEST(KeyLocatorText, LdapTargetSpelledAsTheAbsentMarkerDoesNotReadBack)
{
   KeyLocator *l;
   // Creating the locator works, but the reader unescapes a field before it looks for the marker.
   // It cannot tell this target from an absent one, and a target is required.
   ASSERT_EQ(KeyLocator_CreateLdap("s", "b", 1, FALSE, "<TORVAN-NULL>", &l), KEYLOCATOR_SUCCESS);
   Locator owned(l);
   Locator back;
   EXPECT_EQ(Parse(ToUrl(l), &back), KEYLOCATOR_ERROR_BAD_FORMAT);
}

TEST(KeyLocatorText, KeySafeShapedTextOpensWithTheSealingKey)
{
   KeyLocator *phrase, *pair, *list;
   ASSERT_EQ(KeyLocator_CreatePhrase(&phrase), KEYLOCATOR_SUCCESS);
   Locator ownedPhrase(phrase);
   Key key = AesKey(7);
   const uint8 secret[] = "the data key";
   // The sizeof includes the closing NUL of the secret, so the size that comes back at the end
   // counts it as well.
   ASSERT_EQ(KeyLocator_CreatePair(phrase, key.get(), secret, sizeof secret, &pair),
             KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
   Locator ownedList(list);
   // The list takes over the pair, which is why pair has no owner of its own while phrase, key and
   // list do.
   ASSERT_TRUE(KeyLocator_ListAddLast(list, pair));

   std::string text = ToUrl(list);
   const KeyLocatorPhrase *p = (const KeyLocatorPhrase *)KeyLocator_GetRecord(phrase);
   // The expected text stops before the sealed bytes, which the test does not predict. The
   // parameters are themselves an escaped dictionary, so Escaped adds a second layer to them.
   std::string prefix = std::string("torvan:key/list/(pair/(phrase/") +
                        Escaped(p->head.uniqueId) + "/" + Escaped((const char *)p->params) +
                        ",HMAC%2dSHA%2d1,";
   EXPECT_EQ(text.substr(0, prefix.size()), prefix);
   // The first parenthesis closes the pair and the second closes the list.
   EXPECT_EQ(text.substr(text.size() - 2), "))");
   EXPECT_NE(std::string((const char *)p->params).find("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt="),
             std::string::npos);

   Locator back;
   ASSERT_EQ(Parse(text, &back), KEYLOCATOR_SUCCESS);
   // The member still belongs to the list in back, so it must not be freed here.
   KeyLocator *member = KeyLocator_ListFirst(back.get());
   ASSERT_NE(member, nullptr);
   uint8 *data;
   size_t size;
   ASSERT_EQ(KeyLocator_OpenPair(NULL, member, key.get(), FALSE, &data, &size),
             KEYLOCATOR_SUCCESS);
   EXPECT_EQ(std::string((char *)data, size), std::string((const char *)secret, sizeof secret));
   free(data);
}

/* Every type, nested lists and a raw key among them. */
KeyLocator *
Made(KeyLocatorError err, KeyLocator *const *l)
{
   EXPECT_EQ(err, KEYLOCATOR_SUCCESS);
   // Like Make, this reads the pointer only after the creating call has filled it, but it returns
   // it bare, and the caller has to take ownership.
   return *l;
}

// Functions are returned instead of locators, so each one is built when the loop reaches it and
// belongs to whoever calls the function.
std::vector<std::pair<const char *, std::function<KeyLocator *()>>>
Makers()
{
   return {
      {"null", [] { KeyLocator *l; return Made(KeyLocator_CreateNull(&l), &l); }},
      {"rawkey", [] { Key k = AesKey(3); KeyLocator *l; return Made(KeyLocator_CreateRawKey(k.get(), &l), &l); }},
      {"phrase", [] { KeyLocator *l; return Made(KeyLocator_CreatePhrase(&l), &l); }},
      {"ldap", [] { KeyLocator *l; return Made(KeyLocator_CreateLdap("ldap.example", NULL, 389, FALSE, "uid=x,dc=y", &l), &l); }},
      {"script", [] { KeyLocator *l; return Made(KeyLocator_CreateScript("/usr/bin/give key", (const uint8 *)"in\0put", 7, &l), &l); }},
      {"role", [] { KeyLocator *l; return Made(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &l), &l); }},
      {"nested list", [] {
          // The result is a list of three: an empty list, the inner list with a raw key and a
          // role, and a null locator. The empty list is added last but goes to the front. Every
          // member passes to its list, so freeing outer is enough.
          KeyLocator *outer, *inner, *m;
          Made(KeyLocator_CreateList(&outer), &outer);
          Made(KeyLocator_CreateList(&inner), &inner);
          Key k = AesKey(9);
          KeyLocator_ListAddLast(inner, Made(KeyLocator_CreateRawKey(k.get(), &m), &m));
          KeyLocator_ListAddLast(inner, Made(KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &m), &m));
          KeyLocator_ListAddLast(outer, inner);
          KeyLocator_ListAddLast(outer, Made(KeyLocator_CreateNull(&m), &m));
          KeyLocator_ListAddFirst(outer, Made(KeyLocator_CreateList(&m), &m));
          return outer;
       }},
      {"pair", [] {
          // The key and the raw locator are freed when this returns, so the pair must not depend
          // on either of them staying alive.
          Key k = AesKey(5);
          Locator raw = RawKey(k.get());
          KeyLocator *p;
          return Made(KeyLocator_CreatePair(raw.get(), k.get(), (const uint8 *)"x", 1, &p), &p);
       }},
   };
}

TEST(KeyLocatorText, EveryTypeWritesTheTextItIsReadFrom)
{
   for (auto &[name, make] : Makers()) {
      Locator x(make());
      std::string text = ToUrl(x.get());
      // Writing a second time must give the same text, so ToUrl may not change the locator it
      // reads.
      EXPECT_EQ(ToUrl(x.get()), text) << name;
      Locator y;
      ASSERT_EQ(Parse(text, &y), KEYLOCATOR_SUCCESS) << name << ": " << text;
      EXPECT_EQ(KeyLocator_GetType(y.get()), KeyLocator_GetType(x.get())) << name;
      EXPECT_EQ(ToUrl(y.get()), text) << name;
      // Both the built locator and the one read back are copied, since their fields were filled in
      // different ways.
      for (const KeyLocator *from : {x.get(), y.get()}) {
         KeyLocator *copy;
         ASSERT_EQ(KeyLocator_Copy(from, &copy), KEYLOCATOR_SUCCESS);
         Locator owned(copy);
         EXPECT_EQ(ToUrl(copy), text) << name;
      }
   }
}

TEST(KeyLocatorText, ListOperationsKeepOrder)
{
   KeyLocator *list, *a, *b, *c;
   ASSERT_EQ(KeyLocator_CreateList(&list), 0);
   Locator owned(list);
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &a), 0);
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &b), 0);
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &c), 0);
   // Starting from c alone, a goes in before c and b after a, which gives the order a, b, c.
   EXPECT_TRUE(KeyLocator_ListAddLast(list, c));
   EXPECT_TRUE(KeyLocator_ListInsertBefore(list, c, a));
   EXPECT_TRUE(KeyLocator_ListInsertAfter(list, a, b));
   EXPECT_EQ(KeyLocator_ListFirst(list), a);
   EXPECT_EQ(KeyLocator_ListNext(list, a), b);
   EXPECT_EQ(KeyLocator_ListLast(list), c);
   EXPECT_EQ(KeyLocator_ListPrev(list, c), b);
   EXPECT_EQ(KeyLocator_ListNext(list, c), nullptr);
   // Removing a member hands it back to the caller, so b is freed by hand below while a and c go
   // with the list.
   EXPECT_TRUE(KeyLocator_ListRemove(list, b));
   EXPECT_EQ(KeyLocator_ListNext(list, a), c);
   KeyLocator_Free(b);
   // A locator that is not a list refuses everything.
   EXPECT_FALSE(KeyLocator_ListAddLast(a, c));
   EXPECT_EQ(KeyLocator_ListFirst(a), nullptr);
   EXPECT_FALSE(KeyLocator_IsEmptyList(a));
}

std::string
Nested(size_t levels)
{
   std::string text = "torvan:key/";
   // Two levels give "torvan:key/list/(list/())": each level opens a list inside the one before,
   // and the closing parentheses follow together.
   for (size_t i = 0; i < levels; i++) {
      text += "list/(";
   }
   return text + std::string(levels, ')');
}

TEST(KeyLocatorText, NestingIsBounded)
{
   Locator l;
   // The limit itself is allowed, and one level more is refused.
   EXPECT_EQ(Parse(Nested(KEYLOCATOR_MAX_NESTING), &l), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(Parse(Nested(KEYLOCATOR_MAX_NESTING + 1), &l), KEYLOCATOR_ERROR_BAD_FORMAT);
   // With 100000 levels, the depth has to be checked on the way down, before the nested calls use
   // up the stack.
   EXPECT_EQ(Parse(Nested(100000), &l), KEYLOCATOR_ERROR_BAD_FORMAT);
   std::string open = "torvan:key/";
   for (int i = 0; i < 100000; i++) {
      open += "list/(";
   }
   // Without any closing parenthesis the text must be refused too, so the depth check cannot wait
   // until a list is complete.
   EXPECT_EQ(Parse(open, &l), KEYLOCATOR_ERROR_BAD_FORMAT);
}

}  // namespace

// Accounts and the administrator password.
#include "model/cuenta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "store_fixture.h"

namespace {

using model::Cuenta;

class CuentaTest : public StoreTest {};

// Checks that ids come from the store in insert order, that reads by id and by RFC return the API
// key, and that the list leaves it out.
TEST_F(CuentaTest, AddReadListAndUpdateByRFC) {
  // Activa is 1 here and 0 for the second account, so both values of the flag are read back below.
  auto id1 = model::AddCuenta({"99", "AAA010101AAA", "Ana", "key-ana", 1}, db());
  auto id2 = model::AddCuenta({"", "BBB020202BBB", "Beto", "key-beto", 0}, db());
  ASSERT_TRUE(id1.ok()) << id1.error().Text();
  ASSERT_TRUE(id2.ok()) << id2.error().Text();
  EXPECT_EQ(*id1, "1");  // the record's own ID is not written
  EXPECT_EQ(*id2, "2");

  auto c = model::GetCuenta("1", db());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->ID, "1");
  EXPECT_EQ(c->RFC, "AAA010101AAA");
  EXPECT_EQ(c->Nombre, "Ana");
  EXPECT_EQ(c->APIKey, "key-ana");
  EXPECT_EQ(c->Activa, 1);

  auto b = model::GetCuentaByRFC("BBB020202BBB", db());
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->ID, "2");
  EXPECT_EQ(b->APIKey, "key-beto");
  EXPECT_EQ(b->Activa, 0);

  // The list holds every row but blanks APIKey, as the loop checks; its JSON form has no apikey
  // member at all, and members follow the order id, rfc, nombre, activa.
  auto list = model::ListCuentas(db());
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  for (const Cuenta& x : *list) EXPECT_EQ(x.APIKey, "") << x.RFC;
  EXPECT_EQ(nlohmann::ordered_json(*list).dump(), R"([{"id":"1","rfc":"AAA010101AAA","nombre":"Ana","activa":1},)"
                                                  R"({"id":"2","rfc":"BBB020202BBB","nombre":"Beto","activa":0}])");

  // The RFC argument decides the row; the record's ID and RFC do not.
  ASSERT_TRUE(model::UpdateCuentaByRFC("BBB020202BBB", {"1", "AAA010101AAA", "Roberto", "key-new", 1}, db()).ok());
  // Row 2, matched by the RFC argument, took the new nombre, apikey and activa; row 1, whose ID
  // and RFC the record carried, is untouched.
  EXPECT_EQ(Sql("SELECT id, rfc, nombre, apikey, activa FROM cuentas ORDER BY id"),
            "1|AAA010101AAA|Ana|key-ana|1\n2|BBB020202BBB|Roberto|key-new|1\n");

  // An update whose RFC matches no row still returns ok. Comparing the full .dump text before and
  // after shows it wrote nothing.
  const std::string before = Sql(".dump");
  EXPECT_TRUE(model::UpdateCuentaByRFC("ZZZ999999ZZZ", {"", "", "Nadie", "key-x", 1}, db()).ok());
  EXPECT_EQ(Sql(".dump"), before);
}

// rfc and apikey are each unique on their own. The error text names the column whose UNIQUE
// constraint failed.
TEST_F(CuentaTest, DuplicatesAreRefusedAndWriteNothing) {
  ASSERT_TRUE(model::AddCuenta({"", "AAA010101AAA", "Ana", "key-ana", 1}, db()).ok());
  ASSERT_TRUE(model::AddCuenta({"", "BBB020202BBB", "Beto", "key-beto", 1}, db()).ok());
  const std::string before = Sql(".dump");

  auto same_rfc = model::AddCuenta({"", "AAA010101AAA", "Otra", "key-otra", 1}, db());
  ASSERT_FALSE(same_rfc.ok());
  EXPECT_EQ(same_rfc.error().Text(), "UNIQUE constraint failed: cuentas.rfc");

  auto same_key = model::AddCuenta({"", "CCC030303CCC", "Carla", "key-ana", 1}, db());
  ASSERT_FALSE(same_key.ok());
  EXPECT_EQ(same_key.error().Text(), "UNIQUE constraint failed: cuentas.apikey");

  // An update can collide too: giving Beto's row Ana's key fails on apikey.
  velk::Status upd = model::UpdateCuentaByRFC("BBB020202BBB", {"", "", "Beto", "key-ana", 1}, db());
  ASSERT_FALSE(upd.ok());
  EXPECT_EQ(upd.error().Text(), "UNIQUE constraint failed: cuentas.apikey");

  // The dump matches the one taken before the three failures, so none of them left a row or a
  // partial change.
  EXPECT_EQ(Sql(".dump"), before);
  // The failed writes left no transaction open behind them.
  EXPECT_TRUE(model::AddCuenta({"", "CCC030303CCC", "Carla", "key-carla", 1}, db()).ok());
}

// On an empty table, numeric, zero, non-numeric and empty ids all give a no-rows error rather than
// some other error. An empty table lists as an empty vector, not an error.
TEST_F(CuentaTest, MissingAccountsAreNoRows) {
  for (std::string id : {"1", "0", "abc", ""}) {
    auto c = model::GetCuenta(id, db());
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().IsNoRows()) << id << ": " << c.error().Text();
  }
  auto r = model::GetCuentaByRFC("AAA010101AAA", db());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsNoRows());
  auto list = model::ListCuentas(db());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// The text holds a quote, a closing parenthesis, a semicolon and a comment marker. It reads back
// unchanged and the table still counts one row, which shows the value went to the database as a
// value and not as SQL text.
TEST_F(CuentaTest, ValuesAreBoundNotPasted) {
  const std::string evil = "x'); DROP TABLE cuentas; --\"";
  auto id = model::AddCuenta({"", evil, evil, "k", 1}, db());
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto c = model::GetCuentaByRFC(evil, db());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Nombre, evil);
  EXPECT_EQ(Sql("SELECT count(*) FROM cuentas"), "1\n");
}

// PasswordDigest hashes the string's bytes up to its length, not up to a NUL. The cases fix its
// output as 64 lowercase hex characters.
TEST(PasswordDigestTest, IsLowercaseHexSHA256OfTheBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},  // bytes after a NUL count too
  };
  for (const Case& c : cases) EXPECT_EQ(model::PasswordDigest(c.in), c.want) << c.in;
}

class PasswordTest : public StoreTest {};

// Walks the config row through no password, set, replace and delete. Auth reports a wrong password
// and an absent one the same way, as a no-rows error.
TEST_F(PasswordTest, SetAuthDeleteCycle) {
  auto set = model::IsPswdSetted(db());
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(*set);
  velk::Status none = model::Auth("cualquiera", db());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNoRows());

  ASSERT_TRUE(model::SetPswd("Secreto 1", db()).ok());
  // Only the digest is stored, in config row id 1, never the plain text. Sql ends each output row
  // with a newline.
  EXPECT_EQ(Sql("SELECT pswd FROM config WHERE id=1"), model::PasswordDigest("Secreto 1") + "\n");
  set = model::IsPswdSetted(db());
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(*set);
  EXPECT_TRUE(model::Auth("Secreto 1", db()).ok());
  // A case change, a trailing space, a missing space and the empty string each fail, so Auth
  // matches the whole password with no trimming or case folding.
  for (const char* wrong : {"secreto 1", "Secreto 1 ", "Secreto1", ""}) {
    velk::Status st = model::Auth(wrong, db());
    ASSERT_FALSE(st.ok()) << wrong;
    EXPECT_TRUE(st.error().IsNoRows()) << wrong;
  }

  // A new password replaces the old one.
  ASSERT_TRUE(model::SetPswd("otro", db()).ok());
  EXPECT_FALSE(model::Auth("Secreto 1", db()).ok());
  EXPECT_TRUE(model::Auth("otro", db()).ok());

  // Deleting keeps row 1 and sets pswd to NULL instead of removing the row; IsPswdSetted then
  // reads false.
  ASSERT_TRUE(model::DeletePwsd(db()).ok());
  EXPECT_EQ(Sql("SELECT id, quote(pswd) FROM config"), "1|NULL\n");
  set = model::IsPswdSetted(db());
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(*set);
  velk::Status after = model::Auth("otro", db());
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().IsNoRows());
}

// The empty string is a real password: it stores the digest of zero bytes and counts as set. Only
// NULL means no password.
TEST_F(PasswordTest, EmptyPasswordIsStoredAsTheDigestOfNoBytes) {
  ASSERT_TRUE(model::SetPswd("", db()).ok());
  EXPECT_EQ(Sql("SELECT pswd FROM config"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  auto set = model::IsPswdSetted(db());
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(*set);
  EXPECT_TRUE(model::Auth("", db()).ok());
}

// First passwords set at once from connections of their own, as two
// processes or two requests would: exactly one is stored, the others are told
// one is set, and the one stored is the winner's.
TEST_F(PasswordTest, FirstPasswordIsSetOnceAmongConcurrentCallers) {
  // Each caller opens its own Database on the same file, so the callers race through the
  // database's locking rather than sharing one handle.
  constexpr int kCallers = 8;
  std::vector<std::shared_ptr<model::Database>> handles;
  for (int i = 0; i < kCallers; ++i) {
    auto h = model::Database::Open(file_.string());
    ASSERT_TRUE(h.ok());
    handles.push_back(*h);
  }
  // The latch holds every thread until all eight have arrived, so their SetFirstPswd calls overlap
  // as much as the scheduler allows.
  std::latch go(kCallers);
  std::atomic<int> set{0}, failed{0}, winner{-1};
  std::vector<std::thread> th;
  for (int i = 0; i < kCallers; ++i) {
    th.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = model::SetFirstPswd("clave-" + std::to_string(i), *handles[static_cast<size_t>(i)]);
      // SetFirstPswd has three outcomes: an error; ok with true when this call stored its
      // password; ok with false when a password was already set.
      if (!r.ok()) {
        ++failed;
      } else if (*r) {
        ++set;
        winner = i;
      }
    });
  }
  for (auto& t : th) t.join();
  // No caller may fail, for example with a busy or locked error, and exactly one reports true.
  // Auth with that caller's password then proves the stored digest is the winner's.
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(set, 1);
  EXPECT_TRUE(model::Auth("clave-" + std::to_string(winner.load()), db()).ok());

  // Later calls change nothing.
  auto again = model::SetFirstPswd("otra", db());
  // Once a password is set, SetFirstPswd returns false and keeps the old one, here through the
  // fixture's own handle.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(model::Auth("clave-" + std::to_string(winner.load()), db()).ok());
}

}  // namespace

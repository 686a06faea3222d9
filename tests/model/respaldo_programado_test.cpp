// Scheduled backup records: validation, JSON forms, writes and queries.
#include "model/respaldo_programado.h"

#include <gtest/gtest.h>

#include "model/cuenta.h"
#include "store_fixture.h"

namespace {

using model::RespaldoProgramado;

// Builds a record that passes ValidateRequiredFields. Each test changes one or two fields of it so
// that a single check fails. IDTrevla is left empty because validation does not look at it.
RespaldoProgramado Valid() {
  RespaldoProgramado r;
  r.Nombre = "docs";
  r.IDCuenta = "1";
  r.Frecuencia = 1;
  r.Hora = "10:30:00";
  r.Carpeta = "/data/docs";
  r.LimiteArchivos = 5;
  return r;
}

// Validation reports only the first failing field, in the order nombre, idcta, frecuencia, hora,
// carpeta, limitearchivos. Where a case breaks two fields, the message shows which one is checked
// first.
TEST(ValidateRequiredFieldsTest, FirstFailingFieldInOrder) {
  struct Case {
    const char* name;
    void (*edit)(RespaldoProgramado&);
    const char* want;  // "" for no error; a prefix for the hora message
  } cases[] = {
      {"valid", [](RespaldoProgramado&) {}, ""},
      {"all empty", [](RespaldoProgramado& r) { r = RespaldoProgramado{}; }, "Campo nombre requerido"},
      {"no idcta", [](RespaldoProgramado& r) { r.IDCuenta = ""; }, "Campo idcta requerido"},
      {"weekly and bad hora",
       [](RespaldoProgramado& r) {
         // Frecuencia is checked before hora, so the bad hora here goes unreported. Only 1 passes:
         // 0 and 2 both fail.
         r.Frecuencia = 2;
         r.Hora = "nada";
       },
       "Campo frecuencia debe ser 1"},
      {"frecuencia 0", [](RespaldoProgramado& r) { r.Frecuencia = 0; }, "Campo frecuencia debe ser 1"},
      {"bad hora and no carpeta",
       [](RespaldoProgramado& r) {
         // Hour 25 is out of range. The empty carpeta is not reported because hora comes before
         // it.
         r.Hora = "25:00:00";
         r.Carpeta = "";
       },
       "Campo hora debe tener el formato 00:00:00 - "},
      {"no carpeta and limite 0",
       [](RespaldoProgramado& r) {
         // Both fields are bad; carpeta wins because it is checked before limitearchivos.
         r.Carpeta = "";
         r.LimiteArchivos = 0;
       },
       "Campo carpeta requerido"},
      {"limite 0", [](RespaldoProgramado& r) { r.LimiteArchivos = 0; }, "limitearchivos debe ser mayor a 0"},
      {"limite -1", [](RespaldoProgramado& r) { r.LimiteArchivos = -1; }, "limitearchivos debe ser mayor a 0"},
  };
  // The hora message has the received value appended, so only its fixed prefix is compared. Every
  // other message must match exactly.
  for (const Case& c : cases) {
    RespaldoProgramado r = Valid();
    c.edit(r);
    velk::Status st = r.ValidateRequiredFields();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else if (std::string(c.want).starts_with("Campo hora")) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// The cases pin the hora grammar: one or two hour digits from 0 to 23, then exactly two-digit
// minutes and seconds from 00 to 59, then an optional dot followed by one or more digits. Spaces,
// signs, zone letters, a bare dot and a third digit are refused.
TEST(ValidateRequiredFieldsTest, HoraGrammar) {
  for (const char* good :
       {"9:05:00", "09:05:00", "0:00:00", "00:00:00", "23:59:59", "09:05:00.250", "09:05:00.0", "7:00:00.123456789"}) {
    RespaldoProgramado r = Valid();
    r.Hora = good;
    velk::Status st = r.ValidateRequiredFields();
    EXPECT_TRUE(st.ok()) << good << ": " << st.error().Text();
  }
  // An empty hora fails with the format message, not a required-field message. The quoted value
  // inside the message is therefore "" for it.
  for (const char* bad :
       {"24:00:00", "09:5:00", "09:05", "09:05:00 ", " 09:05:00", "09:60:00", "09:05:60", "009:05:00", "09:05:00.",
        "09:05:00.5x", "9h05:00", "", "09:05:000", "-1:05:00", "09:05:00Z", "+9:05:00"}) {
    RespaldoProgramado r = Valid();
    r.Hora = bad;
    velk::Status st = r.ValidateRequiredFields();
    ASSERT_FALSE(st.ok()) << "'" << bad << "'";
    const std::string& text = st.error().Text();
    EXPECT_TRUE(text.starts_with("Campo hora debe tener el formato 00:00:00 - ")) << text;
    // The description names the value received.
    EXPECT_NE(text.find("\"" + std::string(bad) + "\""), std::string::npos) << text;
  }
}

// Sets every field, including the ids and run state that writes ignore. Tests can then show which
// fields a write, a read or the JSON form keeps.
RespaldoProgramado Full() {
  RespaldoProgramado r;
  r.ID = "12";
  r.UUID = "0f8e-uuid";
  r.Nombre = "docs";
  r.IDCuenta = "3";
  r.IDTrevla = "4501";
  r.LimiteArchivos = 7;
  r.RFCCuenta = "AAA010101AAA";
  r.NombreCuenta = "Ana";
  r.Estatus = 1;
  r.PorcentajeCompletado = 42;
  r.Frecuencia = 1;
  r.Hora = "22:15:00";
  r.Carpeta = "C:\\datos";
  r.Archivo = "/tmp/a.zip";
  r.Ultimo = "2026-01-02 22:15:40";
  r.Siguiente = "2026-01-03 22:15:00";
  r.ErrorMsg = "";
  r.Created = "2025-12-01 08:00:00";
  r.Intentos = 2;
  return r;
}

// Members use lowercase names in field order. Archivo is written only when non-empty, as its
// absence from the default record's dump shows; every other field is written even when empty or
// zero.
TEST(RespaldoProgramadoJSONTest, WrittenInFieldOrderWithArchivoOnlyWhenSet) {
  EXPECT_EQ(nlohmann::ordered_json(Full()).dump(),
            R"({"id":"12","uuid":"0f8e-uuid","nombre":"docs","idcta":"3","idtrevla":"4501","limitearchivos":7,)"
            R"("rfccta":"AAA010101AAA","nombrecta":"Ana","estatus":1,"porcentajecompletado":42,"frecuencia":1,)"
            R"("hora":"22:15:00","carpeta":"C:\\datos","archivo":"/tmp/a.zip","ultimo":"2026-01-02 22:15:40",)"
            R"("siguiente":"2026-01-03 22:15:00","errormsg":"","created":"2025-12-01 08:00:00","intentos":2})");
  EXPECT_EQ(nlohmann::ordered_json(RespaldoProgramado{}).dump(),
            R"({"id":"","uuid":"","nombre":"","idcta":"","idtrevla":"","limitearchivos":0,"rfccta":"",)"
            R"("nombrecta":"","estatus":0,"porcentajecompletado":0,"frecuencia":0,"hora":"","carpeta":"",)"
            R"("ultimo":"","siguiente":"","errormsg":"","created":"","intentos":0})");
}

// Member names match without regard to case, as NOMBRE, IdCta and Hora show. Unknown members of
// any shape are skipped, and null leaves a field at its default.
TEST(RespaldoProgramadoJSONTest, ReadsAClientBody) {
  auto r = model::RespaldoProgramadoFromJSON(
      R"({"NOMBRE":"docs","IdCta":"3","frecuencia":1,"Hora":"10:00:00","carpeta":"/d","LimiteArchivos":4,)"
      R"("extra":{"a":[1,2]},"otro":5,"uuid":null,"nombre":"final"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Nombre, "final");  // the later member wins
  EXPECT_EQ(r->IDCuenta, "3");
  EXPECT_EQ(r->Frecuencia, 1);
  EXPECT_EQ(r->Hora, "10:00:00");
  EXPECT_EQ(r->Carpeta, "/d");
  EXPECT_EQ(r->LimiteArchivos, 4);
  EXPECT_EQ(r->UUID, "");
  EXPECT_EQ(r->ID, "");

  // The written form reads back as the same record.
  auto back = model::RespaldoProgramadoFromJSON(nlohmann::ordered_json(Full()).dump());
  // Comparing the two JSON forms rather than a few fields covers every member, archivo included.
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(nlohmann::ordered_json(*back), nlohmann::ordered_json(Full()));

  // The int32 bounds themselves are accepted; one past either bound is refused in the next test.
  auto edges = model::RespaldoProgramadoFromJSON(R"({"limitearchivos":2147483647,"intentos":-2147483648})");
  ASSERT_TRUE(edges.ok()) << edges.error().Text();
  EXPECT_EQ(edges->LimiteArchivos, 2147483647);
  EXPECT_EQ(edges->Intentos, -2147483648);
  // An empty object yields the default record and no error; validation is a separate step.
  auto empty = model::RespaldoProgramadoFromJSON("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(nlohmann::ordered_json(*empty), nlohmann::ordered_json(RespaldoProgramado{}));
}

// One member of the wrong type fails the whole body, not just that field. The message names the
// JSON kind, the lowercase field name and the type string or int32. Numbers outside int32, or with
// a fraction, are quoted in it, and the uppercase key is still reported under the lowercase name.
TEST(RespaldoProgramadoJSONTest, RejectsTheWholeBody) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"nombre":"x","idcta":3})",
       "json: cannot unmarshal number into field RespaldoProgramado.idcta of type string"},
      {R"({"frecuencia":"1"})", "json: cannot unmarshal string into field RespaldoProgramado.frecuencia of type int32"},
      {R"({"id":12})", "json: cannot unmarshal number into field RespaldoProgramado.id of type string"},
      {R"({"hora":true})", "json: cannot unmarshal bool into field RespaldoProgramado.hora of type string"},
      {R"({"carpeta":["a"]})", "json: cannot unmarshal array into field RespaldoProgramado.carpeta of type string"},
      {R"({"limitearchivos":2147483648})",
       "json: cannot unmarshal number 2147483648 into field RespaldoProgramado.limitearchivos of type int32"},
      {R"({"limitearchivos":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field RespaldoProgramado.limitearchivos of type int32"},
      {R"({"LIMITEARCHIVOS":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field RespaldoProgramado.limitearchivos of type int32"},
      {R"({"estatus":1.5})", "json: cannot unmarshal number 1.5 into field RespaldoProgramado.estatus of type int32"},
      {R"({"estatus":{}})", "json: cannot unmarshal object into field RespaldoProgramado.estatus of type int32"},
      {"[]", "json: cannot unmarshal array into value of type RespaldoProgramado"},
      {R"("texto")", "json: cannot unmarshal string into value of type RespaldoProgramado"},
      {"null", "json: cannot unmarshal null into value of type RespaldoProgramado"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto r = model::RespaldoProgramadoFromJSON(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text(), c.want) << c.body;
  }
  // Malformed syntax, including trailing text after the object and single-quoted strings, gives
  // the "invalid JSON: " prefix instead of the type messages above. An empty or blank body has its
  // own message, checked above.
  for (const char* broken : {"{", R"({"nombre":})", R"({"nombre":"a"} x)", "{'nombre':'a'}"}) {
    auto r = model::RespaldoProgramadoFromJSON(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text();
  }
}

// Each test starts with one account stored; its id, kept in cuenta_, is the default owner of
// backups made by Add.
class RespaldoStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto id = model::AddCuenta({"", "AAA010101AAA", "Ana", "key-ana", 1}, db());
    ASSERT_TRUE(id.ok()) << id.error().Text();
    cuenta_ = *id;
  }

  // Adds a valid backup of the account and returns its id.
  std::string Add(const std::string& nombre, const std::string& idcta = "") {
    // Starting from Valid() keeps each backup valid. IDTrevla is set so later reads have a
    // non-empty value to compare.
    RespaldoProgramado r = Valid();
    r.Nombre = nombre;
    r.IDCuenta = idcta.empty() ? cuenta_ : idcta;
    r.IDTrevla = "4501";
    auto id = model::AddRespaldoProgramado(r, db());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. On failure the helper returns an empty id and the test goes on.
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }

  RespaldoProgramado Read(const std::string& id) {
    auto r = model::GetRespaldoProgramado(id, db());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // As in Add, a failed read records a failure and hands back a default record instead of
    // stopping.
    return r.ok() ? *r : RespaldoProgramado{};
  }

  std::string cuenta_;
};

// Whether s reads YYYY-MM-DD HH:MM:SS.
bool IsDateTime(const std::string& s) {
  // Each 'd' in the pattern must be a digit and every other character must match exactly. Length
  // is checked first, so a value one character short fails there and the loop never indexes past
  // the pattern.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char keeps isdigit away from negative char values, which it does not
    // accept.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// A new row starts pending with zero progress and intentos, and the store fills Created. RFCCuenta
// and NombreCuenta come from the account row, not from the record.
TEST_F(RespaldoStoreTest, NewBackupReadsBackPending) {
  RespaldoProgramado in = Full();  // run fields and ids of the record are not written
  in.IDCuenta = cuenta_;
  auto id = model::AddRespaldoProgramado(in, db());
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "1");

  RespaldoProgramado r = Read(*id);
  EXPECT_EQ(r.ID, "1");
  EXPECT_EQ(r.Nombre, "docs");
  EXPECT_EQ(r.IDCuenta, cuenta_);
  EXPECT_EQ(r.IDTrevla, "4501");
  EXPECT_EQ(r.LimiteArchivos, 7);
  EXPECT_EQ(r.RFCCuenta, "AAA010101AAA");
  EXPECT_EQ(r.NombreCuenta, "Ana");
  EXPECT_EQ(r.Frecuencia, 1);
  EXPECT_EQ(r.Hora, "22:15:00");
  EXPECT_EQ(r.Carpeta, "C:\\datos");
  EXPECT_EQ(r.Estatus, model::kEstatusPendiente);
  EXPECT_EQ(r.PorcentajeCompletado, 0);
  EXPECT_EQ(r.Intentos, 0);
  EXPECT_EQ(r.Ultimo, "");
  EXPECT_EQ(r.Siguiente, "");
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(r.Archivo, "");
  EXPECT_EQ(r.UUID, "");
  EXPECT_TRUE(IsDateTime(r.Created)) << r.Created;
  // Ids bound as text are stored as integers.
  EXPECT_EQ(Sql("SELECT typeof(idcta), typeof(idtrevla), quote(uuid), quote(archivo), quote(ultimo) "
                "FROM respaldos_programados"),
            "integer|integer|NULL|NULL|NULL\n");
  // The next Add gets id 2, so ids keep counting from the first row.
  EXPECT_EQ(Add("fotos"), "2");
}

// Each run-state write sets the status and its own columns and leaves the definition alone.
TEST_F(RespaldoStoreTest, RunStateWritesSetTheirColumns) {
  const std::string id = Add("docs");

  // Cargando stores the file path and UUID and resets progress to 0.
  ASSERT_TRUE(model::SetCargandoRespaldoProgramado(id, "/tmp/a.zip", "u-1", db()).ok());
  RespaldoProgramado r = Read(id);
  EXPECT_EQ(r.Estatus, model::kEstatusCargando);
  EXPECT_EQ(r.Archivo, "/tmp/a.zip");
  EXPECT_EQ(r.UUID, "u-1");
  EXPECT_EQ(r.PorcentajeCompletado, 0);

  ASSERT_TRUE(model::SetPorcentajeCompletadoRespaldoProgramado(id, 42, db()).ok());
  // Error keeps the last progress and stores the message. It sets archivo and uuid to NULL rather
  // than empty text and stamps Ultimo with the current time.
  ASSERT_TRUE(model::SetErrorRespaldoProgramado(id, "upload: connection refused", db()).ok());
  r = Read(id);
  EXPECT_EQ(r.Estatus, model::kEstatusError);
  EXPECT_EQ(r.PorcentajeCompletado, 42);  // the last progress stays
  EXPECT_EQ(r.ErrorMsg, "upload: connection refused");
  EXPECT_EQ(r.Archivo, "");
  EXPECT_EQ(r.UUID, "");
  EXPECT_TRUE(IsDateTime(r.Ultimo)) << r.Ultimo;
  EXPECT_EQ(Sql("SELECT quote(archivo), quote(uuid) FROM respaldos_programados"), "NULL|NULL\n");

  // Comprimiendo resets progress to 0 and sets the error message to NULL.
  ASSERT_TRUE(model::SetComprimiendoRespaldoProgramado(id, db()).ok());
  r = Read(id);
  EXPECT_EQ(r.Estatus, model::kEstatusComprimiendo);
  EXPECT_EQ(r.PorcentajeCompletado, 0);
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(Sql("SELECT quote(errormsg) FROM respaldos_programados"), "NULL\n");

  ASSERT_TRUE(model::SetCargandoRespaldoProgramado(id, "/tmp/b.zip", "u-2", db()).ok());
  ASSERT_TRUE(model::SetPorcentajeCompletadoRespaldoProgramado(id, 99, db()).ok());
  // Completado forces progress to 100 whatever it was before (99 here), clears archivo and uuid,
  // and stamps Ultimo.
  ASSERT_TRUE(model::SetCompletadoRespaldoProgramado(id, db()).ok());
  r = Read(id);
  EXPECT_EQ(r.Estatus, model::kEstatusCompletado);
  EXPECT_EQ(r.PorcentajeCompletado, 100);
  EXPECT_EQ(r.Archivo, "");
  EXPECT_EQ(r.UUID, "");
  EXPECT_TRUE(IsDateTime(r.Ultimo)) << r.Ultimo;

  ASSERT_TRUE(model::SetNextTimeRespaldoProgramado(id, "2026-01-03 10:30:00", db()).ok());
  EXPECT_EQ(Read(id).Siguiente, "2026-01-03 10:30:00");
  // Unlike the clears above, an empty Siguiente is stored as empty text, not NULL; both read back
  // as "".
  ASSERT_TRUE(model::SetNextTimeRespaldoProgramado(id, "", db()).ok());
  EXPECT_EQ(Read(id).Siguiente, "");
  EXPECT_EQ(Sql("SELECT quote(siguiente) FROM respaldos_programados"), "''\n");

  // Intentos is stored as given; the call does not increment it.
  ASSERT_TRUE(model::SetIntentosRespaldoProgramado(id, 16, db()).ok());
  r = Read(id);
  EXPECT_EQ(r.Intentos, 16);
  // None of the run writes touched the definition.
  EXPECT_EQ(r.Nombre, "docs");
  EXPECT_EQ(r.IDTrevla, "4501");
  EXPECT_EQ(r.Hora, "10:30:00");
  EXPECT_EQ(r.LimiteArchivos, 5);
}

// Update writes only nombre, idcta, limitearchivos, hora and carpeta. The id argument picks the
// row, and status, progress, archivo, uuid, intentos and IDTrevla stay as they were. RFCCuenta
// follows the new account through the account row.
TEST_F(RespaldoStoreTest, UpdateWritesOnlyTheDefinition) {
  const std::string id = Add("docs");
  ASSERT_TRUE(model::SetCargandoRespaldoProgramado(id, "/tmp/a.zip", "u-1", db()).ok());
  ASSERT_TRUE(model::SetPorcentajeCompletadoRespaldoProgramado(id, 30, db()).ok());
  ASSERT_TRUE(model::SetIntentosRespaldoProgramado(id, 2, db()).ok());
  auto other = model::AddCuenta({"", "BBB020202BBB", "Beto", "key-beto", 1}, db());
  ASSERT_TRUE(other.ok());

  RespaldoProgramado edit = Full();  // its ID, IDTrevla and run fields are ignored
  edit.Nombre = "documentos";
  edit.IDCuenta = *other;
  edit.LimiteArchivos = 9;
  edit.Hora = "06:00:00";
  edit.Carpeta = "/otra";
  ASSERT_TRUE(model::UpdateRespaldoProgramado(id, edit, db()).ok());

  RespaldoProgramado r = Read(id);
  EXPECT_EQ(r.ID, id);
  EXPECT_EQ(r.Nombre, "documentos");
  EXPECT_EQ(r.IDCuenta, *other);
  EXPECT_EQ(r.RFCCuenta, "BBB020202BBB");
  EXPECT_EQ(r.LimiteArchivos, 9);
  EXPECT_EQ(r.Hora, "06:00:00");
  EXPECT_EQ(r.Carpeta, "/otra");
  EXPECT_EQ(r.IDTrevla, "4501");
  EXPECT_EQ(r.Estatus, model::kEstatusCargando);
  EXPECT_EQ(r.PorcentajeCompletado, 30);
  EXPECT_EQ(r.Archivo, "/tmp/a.zip");
  EXPECT_EQ(r.UUID, "u-1");
  EXPECT_EQ(r.Intentos, 2);
  // The record's own ID, 12, neither created nor touched a row.
  EXPECT_EQ(Sql("SELECT count(*) FROM respaldos_programados WHERE id=12"), "0\n");
}

// Every update, run-state write and delete on an id with no row returns ok and changes nothing,
// and the read reports no rows. This holds for a number that is not stored, for non-numeric text
// and for the empty string.
TEST_F(RespaldoStoreTest, WritesOnAMissingIdSucceedWithoutEffect) {
  Add("docs");
  const std::string before = Sql(".dump");
  for (std::string id : {"99", "abc", ""}) {
    EXPECT_TRUE(model::UpdateRespaldoProgramado(id, Valid(), db()).ok());
    EXPECT_TRUE(model::SetComprimiendoRespaldoProgramado(id, db()).ok());
    EXPECT_TRUE(model::SetCargandoRespaldoProgramado(id, "a", "u", db()).ok());
    EXPECT_TRUE(model::SetPorcentajeCompletadoRespaldoProgramado(id, 5, db()).ok());
    EXPECT_TRUE(model::SetCompletadoRespaldoProgramado(id, db()).ok());
    EXPECT_TRUE(model::SetErrorRespaldoProgramado(id, "e", db()).ok());
    EXPECT_TRUE(model::SetNextTimeRespaldoProgramado(id, "x", db()).ok());
    EXPECT_TRUE(model::SetIntentosRespaldoProgramado(id, 3, db()).ok());
    EXPECT_TRUE(model::DeleteRespaldoProgramado(id, db()).ok());
    auto r = model::GetRespaldoProgramado(id, db());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsNoRows()) << r.error().Text();
  }
  EXPECT_EQ(Sql(".dump"), before);
}

TEST_F(RespaldoStoreTest, DeleteRemovesTheRow) {
  const std::string a = Add("docs");
  const std::string b = Add("fotos");
  ASSERT_TRUE(model::DeleteRespaldoProgramado(a, db()).ok());
  auto gone = model::GetRespaldoProgramado(a, db());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().IsNoRows());
  EXPECT_EQ(Read(b).Nombre, "fotos");
}

// A backup whose idcta matches no account is still listed, with RFCCuenta blank. The list fills
// fewer fields than a single read: the JSON shows idtrevla, limitearchivos and nombrecta at their
// defaults even though Add set them.
TEST_F(RespaldoStoreTest, ListQueriesFillTheirFieldsOnly) {
  const std::string a = Add("docs");
  const std::string b = Add("huerfano", "77");  // no such account
  ASSERT_TRUE(model::SetCargandoRespaldoProgramado(b, "/tmp/h.zip", "u-9", db()).ok());
  ASSERT_TRUE(model::SetPorcentajeCompletadoRespaldoProgramado(b, 12, db()).ok());

  auto list = model::ListRespaldosProgramados(db());
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  // The test does not rely on list order; each record is picked by its ID.
  const RespaldoProgramado& first = (*list)[0].ID == a ? (*list)[0] : (*list)[1];
  const RespaldoProgramado& orphan = (*list)[0].ID == b ? (*list)[0] : (*list)[1];
  EXPECT_EQ(first.RFCCuenta, "AAA010101AAA");
  EXPECT_EQ(orphan.RFCCuenta, "");
  EXPECT_EQ(orphan.IDCuenta, "77");
  EXPECT_EQ(orphan.Estatus, model::kEstatusCargando);
  EXPECT_EQ(orphan.PorcentajeCompletado, 12);

  nlohmann::ordered_json j = first;
  EXPECT_FALSE(j.contains("archivo"));
  // Created holds the insert time, so it is removed before the exact comparison.
  j.erase("created");
  EXPECT_EQ(j.dump(),
            R"({"id":"1","uuid":"","nombre":"docs","idcta":"1","idtrevla":"","limitearchivos":0,)"
            R"("rfccta":"AAA010101AAA","nombrecta":"","estatus":0,"porcentajecompletado":0,"frecuencia":1,)"
            R"("hora":"10:30:00","carpeta":"/data/docs","ultimo":"","siguiente":"","errormsg":"","intentos":0})");
  // The uploading one is listed without its upload: the list query does not read it.
  EXPECT_EQ(orphan.UUID, "");
  EXPECT_EQ(orphan.Archivo, "");

  // Only the backup in the cargando status is listed; the pending one is left out.
  auto loading = model::ListLoadingRespaldosProgramados(db());
  ASSERT_TRUE(loading.ok()) << loading.error().Text();
  ASSERT_EQ(loading->size(), 1u);
  EXPECT_EQ((*loading)[0].ID, b);

  ASSERT_TRUE(model::DeleteRespaldoProgramado(a, db()).ok());
  ASSERT_TRUE(model::DeleteRespaldoProgramado(b, db()).ok());
  list = model::ListRespaldosProgramados(db());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// The name must match exactly, in case and in full, within the given account. This query reads
// ids, limit, account fields, archivo and carpeta, but not uuid, estatus or hora.
TEST_F(RespaldoStoreTest, ByNameLooksWithinTheAccount) {
  const std::string id = Add("docs");
  ASSERT_TRUE(model::SetCargandoRespaldoProgramado(id, "/tmp/a.zip", "u-1", db()).ok());
  auto r = model::GetRespaldoProgramadoByNombre("docs", cuenta_, db());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->IDTrevla, "4501");
  EXPECT_EQ(r->LimiteArchivos, 5);
  EXPECT_EQ(r->RFCCuenta, "AAA010101AAA");
  EXPECT_EQ(r->NombreCuenta, "Ana");
  EXPECT_EQ(r->Archivo, "/tmp/a.zip");
  EXPECT_EQ(r->Carpeta, "/data/docs");
  // Not read by this query.
  EXPECT_EQ(r->UUID, "");
  EXPECT_EQ(r->Estatus, 0);
  EXPECT_EQ(r->Hora, "");

  for (auto [nombre, cuenta] :
       {std::pair<std::string, std::string>{"docs", "2"}, {"Docs", cuenta_}, {"doc", cuenta_}}) {
    auto none = model::GetRespaldoProgramadoByNombre(nombre, cuenta, db());
    ASSERT_FALSE(none.ok()) << nombre;
    EXPECT_TRUE(none.error().IsNoRows()) << none.error().Text();
  }
}

// Quotes, backslashes, non-ASCII letters and SQL keywords are stored and read back byte for byte.
// The cuentas count staying at 1 shows the error message was stored as a value and not run as SQL.
TEST_F(RespaldoStoreTest, TextsRoundTripUnchanged) {
  RespaldoProgramado r = Valid();
  r.IDCuenta = cuenta_;
  r.Nombre = "Año 2026 'x'); DROP TABLE respaldos_programados; --";
  r.Carpeta = "C:\\Users\\José\\Mis \"documentos\"";
  auto id = model::AddRespaldoProgramado(r, db());
  ASSERT_TRUE(id.ok()) << id.error().Text();
  const std::string msg = "Post \"https://x/y\": dial tcp: ñ; DELETE FROM cuentas";
  ASSERT_TRUE(model::SetErrorRespaldoProgramado(*id, msg, db()).ok());
  RespaldoProgramado got = Read(*id);
  EXPECT_EQ(got.Nombre, r.Nombre);
  EXPECT_EQ(got.Carpeta, r.Carpeta);
  EXPECT_EQ(got.ErrorMsg, msg);
  EXPECT_EQ(Sql("SELECT count(*) FROM cuentas"), "1\n");
}

}  // namespace

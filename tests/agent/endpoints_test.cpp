// The account and scheduled-backup endpoints of the real agent against the
// fake vault, as tables of request and expected answer.
#include <gtest/gtest.h>

#include "backup_harness.h"

namespace {

using namespace agenttest;
using std::chrono::milliseconds;

// Two vault accounts, so tests can tell which key a request carried and check that the same backup
// name is allowed in another account.
constexpr const char* kKey = "clave-uno";
constexpr const char* kKey2 = "clave-dos";
constexpr const char* kRespaldos = "/respaldos-programados";

// Each test gets a fresh vault with both accounts registered before the Node is built.
struct Endpoints : ::testing::Test {
  void SetUp() override {
    vault.AddAccount(kKey, "7", "AAA010101AAA", "Primera");
    vault.AddAccount(kKey2, "8", "BBB020202BBB", "Segunda");
  }
  fakevault::FakeVault vault;
};

// An expected answer: the status, and either the exact body or, when the
// error text is ours to word, only the message of the error envelope.
struct Want {
  // The HTTP status the answer must have.
  int status;
  std::string body;      // exact, when not empty
  std::string msg = "";  // the envelope's "msg", when body is empty
};

// An ASSERT in this void helper returns from Expect only, not from the test, so a missing answer
// skips this call's remaining checks while the test goes on.
void Expect(const httplib::Result& r, const Want& w, const std::string& what) {
  ASSERT_TRUE(r) << what << ": no answer";
  EXPECT_EQ(r->status, w.status) << what << ": " << r->body;
  // With body set, the answer must match byte for byte; otherwise it must be a JSON object whose
  // msg equals w.msg and whose error is a string of any text.
  if (!w.body.empty()) {
    EXPECT_EQ(r->body, w.body) << what;
  } else {
    // Parsing with exceptions turned off returns a discarded value on bad input, so is_object
    // fails instead of throwing.
    json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << what << ": " << r->body;
    EXPECT_EQ(j["msg"], w.msg) << what;
    EXPECT_TRUE(j["error"].is_string()) << what;
  }
  // Every answer, error or not, is searched for the first key; only kKey is looked for.
  EXPECT_EQ(r->body.find(kKey), std::string::npos) << what << ": an API key in the answer";
}

// nlohmann's json orders object keys, so error comes before msg in the dump; the result compares
// exactly with an answer written in that order.
std::string Envelope(const std::string& both) { return json{{"error", both}, {"msg", both}}.dump(); }

// Account creation: malformed bodies, the vault's answers to key validation relayed or replaced,
// and creating, updating and listing accounts.
TEST_F(Endpoints, Accounts) {
  Node n("cuentas", vault);
  n.Start();
  n.SignIn();
  // An empty list is answered with the JSON literal null, not [].
  Expect(n.Send("GET", P("/cuentas")), {200, "null"}, "empty list");

  // The vault's refusal body; a 401 carrying a JSON object must reach the client unchanged but
  // with status 400.
  const std::string refused = R"({"msg":"ApiKey invalida","codigo":17})";
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string body;
    Want want;
  };
  const std::string validate = std::string(kAPI) + "/validate-apikey";
  // Cases without a script fail on the body's shape; the others script one answer from
  // validate-apikey; a 401 or a 200 whose body is not a JSON object becomes the agent's own 500
  // message.
  std::vector<Case> cases = {
      {"empty body", [] {}, "", {400, "", "Estructura JSON incorrecta"}},
      {"key of the wrong type", [] {}, R"({"apikey":5})", {400, "", "Estructura JSON incorrecta"}},
      {"not an object", [] {}, R"(["x"])", {400, "", "Estructura JSON incorrecta"}},
      {"401 with a JSON object is passed on as 400",
       [&] { vault.ScriptAnswer("POST", validate, 401, refused); },
       R"({"apikey":"otra"})",
       {400, refused}},
      {"401 with an empty body",
       [&] { vault.ScriptAnswer("POST", validate, 401, ""); },
       R"({"apikey":"otra"})",
       {500, "", "Error al validar ApiKey"}},
      {"404 with a JSON object is passed on",
       [&] { vault.ScriptAnswer("POST", validate, 404, R"({"a":1})"); },
       R"({"apikey":"otra"})",
       {404, R"({"a":1})"}},
      {"500 with a JSON object is passed on",
       [&] { vault.ScriptAnswer("POST", validate, 500, R"({"b":[]})"); },
       R"({"apikey":"otra"})",
       {500, R"({"b":[]})"}},
      {"200 whose body is no object",
       [&] { vault.ScriptAnswer("POST", validate, 200, "[]"); },
       R"({"apikey":"x"})",
       {500, "", "Error al validar ApiKey"}},
  };
  // The scripted answer is set just before each request, so it applies to that case's validation
  // call.
  for (auto& c : cases) {
    c.script();
    Expect(n.Send("POST", P("/cuentas"), c.body), c.want, c.what);
  }
  // Nothing was stored, and relays left no error-log entry.
  Expect(n.Send("GET", P("/cuentas")), {200, "null"}, "list after failures");
  // Relayed refusals leave nothing in the error log.
  EXPECT_EQ(Count(n.Errors(), "ApiKey invalida"), 0);

  // The member name in capitals is accepted; ids come back as strings, starting at "1".
  Expect(n.Send("POST", P("/cuentas"), json{{"APIKEY", kKey}}.dump()), {201, R"({"id":"1","msg":"Cuenta creada"})"},
         "new account, member name in another case");
  Expect(n.Send("POST", P("/cuentas"), json{{"apikey", kKey2}}.dump()), {201, R"({"id":"2","msg":"Cuenta creada"})"},
         "second account");
  // Marks every account inactive in the database, so posting a known key must answer 200 "Cuenta
  // actualizada" and make that account active again.
  ASSERT_EQ(Sh("sqlite3 '" + (n.folder() / "velkbkup.db").string() + "' 'UPDATE cuentas SET activa=0'"), 0);
  Expect(n.Send("POST", P("/cuentas"), json{{"apikey", kKey}}.dump()),
         {200, R"({"id":"1","msg":"Cuenta actualizada"})"}, "known account");
  // Account 1 is active again and account 2 stays inactive; ids are strings and activa is a
  // number.
  Expect(n.Send("GET", P("/cuentas")),
         {200, R"([{"id":"1","rfc":"AAA010101AAA","nombre":"Primera","activa":1},)"
               R"({"id":"2","rfc":"BBB020202BBB","nombre":"Segunda","activa":0}])"},
         "list");
  EXPECT_TRUE(n.WaitInfo("Se ha agregado la cuenta AAA010101AAA"));
  EXPECT_TRUE(n.WaitInfo("Se ha actualizado la cuenta AAA010101AAA"));
}

// Key validation against a vault that does not answer.
TEST_F(Endpoints, VaultOutOfReach) {
  std::string deadURL;
  {
    // A vault built and destroyed at once leaves a base URL where nothing answers.
    fakevault::FakeVault gone;
    deadURL = gone.BaseURL();
  }
  Node n("sin-boveda", vault);
  // With the node pointed at the dead URL, failing to reach the vault gives the agent's own 500
  // message.
  n.Start("50", deadURL);
  n.SignIn();
  Expect(n.Send("POST", P("/cuentas"), json{{"apikey", kKey}}.dump()), {500, "", "Error al validar ApiKey"},
         "unreachable");
}

// Backup creation: body checks in their order, vault answers relayed, duplicate names, the member
// order of the list and the armed timer.
TEST_F(Endpoints, CreateFailuresAndRelays) {
  Node n("crear", vault);
  n.Start();
  n.SignIn();
  std::string cta = n.AddCuenta(kKey);
  fs::path dir = n.folder() / "datos";
  fs::create_directories(dir);
  WriteFile(dir / "f.txt", "x");
  Expect(n.Send("GET", P(kRespaldos)), {200, "null"}, "empty list");

  // body builds a valid creation request and lets each case change one member; setting idcta to 1,
  // for example, makes the string id a number and fails on the JSON shape.
  auto body = [&](std::function<void(json&)> edit) {
    json b{{"nombre", "diario"},      {"idcta", cta},        {"frecuencia", 1}, {"hora", "14:30:00"},
           {"carpeta", dir.string()}, {"limitearchivos", 70}};
    edit(b);
    return b.dump();
  };
  const std::string create = std::string(kAPI) + "/respaldos";
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string body;
    Want want;
  };
  // Wrong types give the generic structure message, other checks give an envelope with the same
  // text twice; with frecuencia 2 and a bad hora only frecuencia is reported, so frecuencia is
  // checked first; the missing folder path runs through a nonexistent "no" followed by "..".
  std::vector<Case> cases = {
      {"empty body", [] {}, "", {400, "", "Estructura JSON incorrecta"}},
      {"idcta as a number", [] {}, body([](json& b) { b["idcta"] = 1; }), {400, "", "Estructura JSON incorrecta"}},
      {"id as a number", [] {}, body([](json& b) { b["id"] = 3; }), {400, "", "Estructura JSON incorrecta"}},
      {"frecuencia beyond 32 bits",
       [] {},
       body([](json& b) { b["frecuencia"] = 4294967297LL; }),
       {400, "", "Estructura JSON incorrecta"}},
      {"no nombre", [] {}, body([](json& b) { b.erase("nombre"); }), {400, Envelope("Campo nombre requerido")}},
      {"frecuencia 2 and a bad hora",
       [] {},
       body([](json& b) {
         b["frecuencia"] = 2;
         b["hora"] = "x";
       }),
       {400, Envelope("Campo frecuencia debe ser 1")}},
      {"limitearchivos 0",
       [] {},
       body([](json& b) { b["limitearchivos"] = 0; }),
       {400, Envelope("limitearchivos debe ser mayor a 0")}},
      {"no account 99",
       [] {},
       body([](json& b) { b["idcta"] = "99"; }),
       {400, Envelope("idcuenta 99 no existe en la base de datos")}},
      {"a file, not a folder",
       [] {},
       body([&](json& b) { b["carpeta"] = (dir / "f.txt").string(); }),
       {400, Envelope("La ruta enviada no es un directorio")}},
      {"missing folder",
       [] {},
       body([&](json& b) { b["carpeta"] = (dir / "no" / ".." / "nada").string(); }),
       {400, "", "La carpeta no existe"}},
      {"vault refuses with 401",
       [&] { vault.ScriptAnswer("POST", create, 401, R"({"msg":"no autorizado"})"); },
       body([](json&) {}),
       {401, R"({"msg":"no autorizado"})"}},
      {"vault answers 200 instead of 201",
       [&] { vault.ScriptAnswer("POST", create, 200, "{\"id\":\"9\"}\n"); },
       body([](json&) {}),
       {200, "{\"id\":\"9\"}\n"}},
  };
  for (auto& c : cases) {
    c.script();
    Expect(n.Send("POST", P(kRespaldos), c.body), c.want, c.what);
  }
  // "09:30" lacks seconds; only the start of the message is checked, the part after " - " is not
  // compared.
  auto hora = n.Send("POST", P(kRespaldos), body([](json& b) { b["hora"] = "09:30"; }));
  ASSERT_TRUE(hora);
  EXPECT_EQ(hora->status, 400);
  EXPECT_EQ(json::parse(hora->body)["msg"].get<std::string>().rfind("Campo hora debe tener el formato 00:00:00 - ", 0),
            0u);
  // None of the failed creations, vault refusals included, stored a backup.
  Expect(n.Send("GET", P(kRespaldos)), {200, "null"}, "nothing stored by the failures");
  EXPECT_EQ(Count(n.Errors(), "no autorizado"), 0) << "a relay was logged";

  Expect(n.Send("POST", P(kRespaldos), body([](json&) {})), {201, R"({"id":"1","msg":"Respaldo agregado"})"},
         "created");
  // The same name in the same account is refused; only the status is checked.
  auto dup = n.Send("POST", P(kRespaldos), body([](json&) {}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 400) << "same name in the same account";
  std::string cta2 = n.AddCuenta(kKey2);
  Expect(n.Send("POST", P(kRespaldos), body([&](json& b) { b["idcta"] = cta2; })),
         {201, R"({"id":"2","msg":"Respaldo agregado"})"}, "same name, other account");
  // Member order of the list, and of the record.
  auto list = json::parse(n.Send("GET", P(kRespaldos))->body, nullptr, false, true);
  ASSERT_EQ(list.size(), 2u);
  // ordered_json keeps the members in the order the answer has them, which plain json would sort,
  // so the key list below checks the agent's own order.
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(n.Send("GET", P(kRespaldos))->body)[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "nombre", "idcta", "idtrevla", "limitearchivos", "rfccta",
                                            "nombrecta", "estatus", "porcentajecompletado", "frecuencia", "hora",
                                            "carpeta", "ultimo", "siguiente", "errormsg", "created", "intentos"}));
  // The list entry shows limitearchivos 0 and the account's rfc, while the single record read
  // below shows the 70 that was sent.
  EXPECT_EQ(first["limitearchivos"], 0);
  EXPECT_EQ(first["rfccta"], "AAA010101AAA");
  // The timer is armed: tomorrow at its hour.
  std::time_t t = std::time(nullptr) + 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  json one = n.Respaldo("1");
  EXPECT_EQ(one["siguiente"], std::string(day) + " 14:30:00");
  EXPECT_EQ(one["limitearchivos"], 70);
  EXPECT_EQ(one["nombrecta"], "Primera");
  // Creation stored the backup's vault id, and the fake vault holds a definition under that id.
  EXPECT_FALSE(one["idtrevla"].get<std::string>().empty());
  EXPECT_TRUE(vault.GetDefinition(one["idtrevla"]).has_value());
}

// Reading, changing, deleting and starting backups, including a change in the middle of a run and
// delete refusals from the vault.
TEST_F(Endpoints, ReadChangeDeleteAndStart) {
  Node n("cambiar", vault);
  n.Start();
  n.SignIn();
  std::string cta = n.AddCuenta(kKey);
  std::string cta2 = n.AddCuenta(kKey2);
  fs::path dir = n.folder() / "datos";
  fs::create_directories(dir);
  WriteFile(dir / "grande.bin", std::string(9 << 20, 'z'));
  std::string id = n.AddRespaldo("uno", cta, dir, "14:30:00");
  std::string other = n.AddRespaldo("dos", cta, dir);
  std::string trevla = n.Respaldo(id)["idtrevla"];
  const std::string defPath = std::string(kAPI) + "/respaldos/" + trevla;
  // Builds a complete PUT body; limitearchivos 5 differs from creation so that the change can be
  // seen in the record.
  auto change = [&](const std::string& nombre, const std::string& idcta, const std::string& hora) {
    return json{{"nombre", nombre}, {"idcta", idcta},          {"frecuencia", 1},
                {"hora", hora},     {"carpeta", dir.string()}, {"limitearchivos", 5}}
        .dump();
  };
  const std::string notFound = Envelope("Respaldo no encontrado");
  struct Case {
    const char* what;
    std::string method, path, body;
    Want want;
  };
  // Unknown ids answer 404 before the body is read, so a PUT with an invalid body still gets 404.
  std::vector<Case> cases = {
      {"get unknown", "GET", P(kRespaldos) + "/99", "", {404, "", "Respaldo no encontrado"}},
      {"put unknown, invalid body", "PUT", P(kRespaldos) + "/99", "{", {404, "", "Respaldo no encontrado"}},
      {"delete unknown", "DELETE", P(kRespaldos) + "/99", "", {404, "", "Respaldo no encontrado"}},
      {"start unknown", "PATCH", P(kRespaldos) + "/99", "", {404, "", "Respaldo no encontrado"}},
      {"put invalid body", "PUT", P(kRespaldos) + "/" + id, "[]", {400, "", "Estructura JSON incorrecta"}},
      {"put name of another backup", "PUT", P(kRespaldos) + "/" + id, change("dos", cta, "10:00:00"), {400, "", ""}},
      {"put no account",
       "PUT",
       P(kRespaldos) + "/" + id,
       change("uno", "42", "10:00:00"),
       {400, Envelope("idcuenta 42 no existe en la base de datos")}},
  };
  for (auto& c : cases) {
    auto r = n.Send(c.method, c.path, c.body);
    // Cases with neither body nor msg check the status only.
    if (c.want.msg.empty() && c.want.body.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.want.status) << c.what;
    } else {
      Expect(r, c.want, c.what);
    }
  }

  // A vault refusal of the change is relayed and nothing changes locally.
  vault.ScriptAnswer("PUT", defPath, 404, R"({"msg":"no existe"})");
  // The vault's 404 for the change is relayed with its body, and the local name stays "uno".
  Expect(n.Send("PUT", P(kRespaldos) + "/" + id, change("nuevo", cta2, "10:00:00")), {404, R"({"msg":"no existe"})"},
         "vault refuses the change");
  EXPECT_EQ(n.Respaldo(id)["nombre"], "uno");
  auto puts = vault.Requests("PUT");
  ASSERT_FALSE(puts.empty());
  // The vault's PUT carries the new account's key but keeps the backup's existing vault id in its
  // path.
  EXPECT_EQ(puts.back().Header("X-Apikey"), kKey2) << "the change goes with the new account's key";
  EXPECT_EQ(puts.back().path, defPath) << "and the backup's existing vault id";

  // A change during a run: the run's columns stay, the timer is re-armed.
  vault.DelayNextChunks(milliseconds(400), 1000);
  // The chunks were slowed just before this start so that the run is still going when the backup
  // is changed.
  Expect(n.Send("PATCH", P(kRespaldos) + "/" + id, ""), {202, R"({"msg":"Creando y subiendo respaldo"})"}, "start");
  // Waits until the run has a uuid, so the change lands during the upload.
  json running = n.WaitRespaldo(id, [](const json& r) { return r["estatus"] == 1 && r["uuid"] != ""; });
  // A start while running is still answered 202 with its body ignored; the single upload checked
  // later shows it ran nothing.
  Expect(n.Send("PATCH", P(kRespaldos) + "/" + id, "{\"ignored\":true}"),
         {202, R"({"msg":"Creando y subiendo respaldo"})"}, "start while running");
  // Keeping its own name is not a duplicate; the change leaves estatus, uuid, archivo and idtrevla
  // of the run as they were and applies hora, limitearchivos and a new siguiente.
  Expect(n.Send("PUT", P(kRespaldos) + "/" + id, change("uno", cta, "06:15:00")),
         {200, R"({"msg":"Respaldo programado actualizado"})"}, "keeps its own name");
  json changed = n.Respaldo(id);
  EXPECT_EQ(changed["estatus"], 1);
  EXPECT_EQ(changed["uuid"], running["uuid"]);
  EXPECT_EQ(changed["archivo"], running["archivo"]);
  EXPECT_EQ(changed["idtrevla"], trevla);
  EXPECT_EQ(changed["hora"], "06:15:00");
  EXPECT_EQ(changed["limitearchivos"], 5);
  // substr(11) skips the ten-character date and the space, leaving only the time of siguiente.
  EXPECT_EQ(changed["siguiente"].get<std::string>().substr(11), "06:15:00");
  vault.DelayNextChunks(milliseconds(0), 0);
  // The run ends after the change without writing the old hora back.
  json done = n.WaitEstatus(id, 2);
  EXPECT_EQ(done["hora"], "06:15:00");
  EXPECT_EQ(vault.Uploads().size(), 1u) << "the second start ran nothing";

  // Delete: local first, then the vault; a vault refusal is relayed.
  vault.ScriptAnswer("DELETE", std::string(kAPI) + "/respaldos/" + std::string(n.Respaldo(other)["idtrevla"]), 404,
                     R"({"msg":"ya no"})");
  // The vault refused, yet the local row was already gone, so the repeated delete gets the local
  // 404.
  Expect(n.Send("DELETE", P(kRespaldos) + "/" + other), {404, R"({"msg":"ya no"})"}, "vault refuses the delete");
  Expect(n.Send("DELETE", P(kRespaldos) + "/" + other), {404, "", "Respaldo no encontrado"}, "already gone");
  // A delete the vault accepts also removes the definition from the fake vault.
  Expect(n.Send("DELETE", P(kRespaldos) + "/" + id), {200, R"({"msg":"OK"})"}, "delete");
  EXPECT_FALSE(vault.GetDefinition(trevla).has_value());
  Expect(n.Send("GET", P(kRespaldos)), {200, "null"}, "empty again");
  EXPECT_TRUE(n.WaitInfo("Se ha eliminado el respaldo programado uno de la cuenta AAA010101AAA"));
}

}  // namespace

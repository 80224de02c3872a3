/*
 * Checks that jobs, triggers and procedures render to exact canonical texts and that the parser
 * reads those texts back to the same definitions. The first tests call the render functions with
 * hand-made arguments and compare bytes; the later ones start from SQL, parse it, render it
 * through a shared helper, then parse and render again. Comparing debug strings shows that the
 * definition survived, and comparing the two renderings shows that the text has settled. The last
 * test feeds the same loop with generated SQL.
 */
#include "kvoril_sql/render.h"

#include <gtest/gtest.h>

#include <random>

#include "kvoril_sql/parser.h"

namespace kvoril_sql::ast {
namespace {

TEST(SqlRenderCanonical, JobTexts) {
  // The schedule kind is upper-cased while the call text is pasted in as given, which is why a
  // mere X will do here.
  EXPECT_EQ(render_create_job("j1", false, "every", "5m", "X", "admin", {}),
            "CREATE JOB j1 ON SCHEDULE EVERY '5m' X DEFINER 'admin'");
  // Quotes are doubled in the definer and in option values alike. retention is expected bare
  // because the renderer writes that key without passing it through the name quoting.
  EXPECT_EQ(render_create_job("j", true, "cron", "0 3 * * *", "CALL p ()", "O'Brien",
                              {{"k", "a'b"}, {"retention", "604800000"}}),
            "CREATE JOB IF NOT EXISTS j ON SCHEDULE CRON '0 3 * * *' CALL p () DEFINER "
            "'O''Brien' WITH (k = 'a''b', retention = '604800000')");

  // The parser normalizes before anything is rendered: 5m becomes 5 * 60 * 1000 = 300000ms, and
  // the call text comes back as CALL p () with a blank before the parenthesis.
  auto r = parser::parse("CREATE JOB j ON SCHEDULE EVERY 5m CALL p()");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& job = *r->get_if<CreateJob>();
  EXPECT_EQ(job.schedule, "300000ms");
  EXPECT_EQ(render_create_job(job.name, job.if_not_exists, job.schedule_kind, job.schedule,
                              job.call_sql, "admin", job.options),
            "CREATE JOB j ON SCHEDULE EVERY '300000ms' CALL p () DEFINER 'admin'");
}

TEST(SqlRenderCanonical, TriggerTexts) {
  // The ten blanks before DEFINER are part of the canonical text. The renderer adds exactly ten
  // after the call and no other separator, so any change in that count fails here.
  EXPECT_EQ(render_create_trigger("t", false, "db.orders", "x > 1", "CALL audit (x)", "d",
                                  {{"k", "a"}, {"m", "b"}}),
            "CREATE TRIGGER t ON db.orders WHEN (x > 1) CALL audit (x)          DEFINER 'd' WITH "
            "(k = 'a', m = 'b')");
  EXPECT_EQ(render_create_trigger("t", true, "orders", "x > 1", "CALL p ()", "d", {}),
            "CREATE TRIGGER IF NOT EXISTS t ON orders WHEN (x > 1) CALL p ()          DEFINER 'd'");
}

TEST(SqlRenderCanonical, ProcedureTexts) {
  // An empty parameter list still writes its parentheses, and the body goes between BEGIN and END
  // unchanged, with its own semicolon.
  EXPECT_EQ(render_create_procedure("p", false, {}, "admin", "LEAVE;"),
            "CREATE PROCEDURE p() DEFINER 'admin' BEGIN LEAVE; END");
  EXPECT_EQ(render_create_procedure("p", true, {{"a", "INT"}, {"my b", "TEXT"}}, "it's", "LEAVE;"),
            "CREATE PROCEDURE IF NOT EXISTS p(a INT, \"my b\" TEXT) DEFINER 'it''s' BEGIN LEAVE; "
            "END");
}

TEST(SqlRenderCanonical, NamesThatAreNotPlainWordsAreQuoted) {
  // The table text is cut at its first point and the halves are quoted separately: my db for its
  // blank, select as a reserved word.
  EXPECT_EQ(
      render_create_trigger("my trigger", false, "my db.select", "a", "c", "d", {}),
      "CREATE TRIGGER \"my trigger\" ON \"my db\".\"select\" WHEN (a) c          DEFINER 'd'");
  // An option key is split at each point, so only the part that needs quotes gets them: storage
  // stays bare and Table does not.
  EXPECT_EQ(
      render_create_job("1x", false, "every", "1s", "c", "d", {{"storage.Table", "v"}}),
      "CREATE JOB \"1x\" ON SCHEDULE EVERY '1s' c DEFINER 'd' WITH (storage.\"Table\" = 'v')");
  // END is expected bare, so neither capitals nor being a keyword of the procedure syntax is
  // enough to force quotes.
  EXPECT_EQ(render_create_procedure("a--b", false, {{"END", "ANY"}}, "d", "LEAVE;"),
            "CREATE PROCEDURE \"a--b\"(END ANY) DEFINER 'd' BEGIN LEAVE; END");
}

// Renders a parsed job, trigger or procedure back to its canonical text.
std::string render(const Statement& s) {
  // A definition without a definer is rendered with DEFINER '', since the render functions take
  // plain text.
  if (const auto* j = s.get_if<CreateJob>()) {
    return render_create_job(j->name, j->if_not_exists, j->schedule_kind, j->schedule, j->call_sql,
                             j->definer.value_or(""), j->options);
  }
  if (const auto* t = s.get_if<CreateTrigger>()) {
    return render_create_trigger(t->name, t->if_not_exists, t->table, t->predicate_sql, t->call_sql,
                                 t->definer.value_or(""), t->options);
  }
  // Reached for whatever is neither a job nor a trigger, and the pointer is used unchecked, so
  // callers must pass one of the three kinds.
  const auto* p = s.get_if<CreateProcedure>();
  return render_create_procedure(p->name, p->if_not_exists, p->params, p->definer.value_or(""),
                                 p->body_sql);
}

// Parses, renders, parses the rendering: both definitions are equal, and rendering is stable.
void expect_round_trip(const std::string& sql) {
  // The sql given here should name a definer: render turns a missing one into an empty one, and
  // the two definitions could then differ. A failed ASSERT leaves only this helper, so a calling
  // loop goes on to its next input.
  auto first = parser::parse(sql);
  ASSERT_TRUE(first) << sql << "\n" << first.error().to_string();
  std::string text = render(*first);
  auto second = parser::parse(text);
  ASSERT_TRUE(second) << text << "\n" << second.error().to_string();
  EXPECT_EQ(second->debug_string(), first->debug_string()) << sql << "\n" << text;
  // A second rendering must give the same bytes, otherwise a text would change each time it was
  // loaded and written again.
  EXPECT_EQ(render(*second), text);
}

TEST(SqlRenderRoundTrip, AwkwardNamesAndTexts) {
  // Doubled blanks inside quoted strings matter here: predicates, calls and bodies are kept as SQL
  // text, and spacing may be normalized between tokens but not within a string.
  for (const char* sql : {
           "CREATE JOB \"nightly job\" ON SCHEDULE EVERY 5m CALL \"select\"(1, 'a''b') DEFINER "
           "'O''Brien' WITH (retention = 7d, ooo = 5m, note = 'two  blanks')",
           "CREATE JOB IF NOT EXISTS \"end\" ON SCHEDULE CRON '0  3 * * *' CALL p() DEFINER ''",
           "CREATE TRIGGER \"order\" ON \"my db\".\"table\" WHEN (\"from\" = 'it''s  here' OR "
           "a.b IN (1, 2.5)) CALL \"when\"(now(), -1) DEFINER 'O''Brien' WITH (\"Key\" = 'v')",
           "CREATE PROCEDURE \"my proc\"(\"select\" INT, b varchar) DEFINER 'O''Brien' BEGIN "
           "SELECT a INTO x FROM t WHERE a = 'two  blanks'; RETURN {'a b': x}; EXCEPTION WHEN "
           "others THEN LEAVE; END",
           "CREATE TRIGGER \"say \"\"hi\"\"\" ON \"a\"\"b\" WHEN (\"q\"\"\" > 1) CALL "
           "\"p\"\"\"(\"\"\"\") DEFINER 'd'",
       }) {
    expect_round_trip(sql);
  }
}

// A table name is one text joined at the point between its parts (at U+001F when a part holds a
// point); it renders so that it reads back as the same text.
TEST(SqlRenderRoundTrip, TriggerTablesWithPointsQuotesBlanksAndReservedWords) {
  struct Case {
    const char* written;
    const char* stored;    // the table text the parser makes
    const char* rendered;  // the table as the canonical text writes it
  };
  // For "a.b"."c.d" the stored text is a.b, U+001F, c.d; the renderer cuts at that mark and quotes
  // both halves. With the mark in first place there is no database part, so only the table is
  // written. The octal \037 is the same character as \x1f, and is needed before letters such as c,
  // which a hex escape would take in as further digits.
  const Case cases[] = {
      {"orders", "orders", "orders"},
      {"db.orders", "db.orders", "db.orders"},
      {"db.\"my.table\"", "db.my.table", "db.\"my.table\""},
      // A quoted name holding a point is one name: the parser marks where no database ends.
      {"\"my.table\"", "\x1fmy.table", "\"my.table\""},
      {"\"a.b\".\"c.d\"", "a.b\037c.d", "\"a.b\".\"c.d\""},
      {"db.\"c.d\"", "db.c.d", "db.\"c.d\""},
      {"\"a\037b\"", "\037a\037b", "\"a\037b\""},
      {"d.\"a\037b\"", "d\037a\037b", "d.\"a\037b\""},
      {"db.\"select\"", "db.select", "db.\"select\""},
      {"\"Table\".\"from\"", "Table.from", "\"Table\".\"from\""},
      {"\"my db\".\"x. y\"", "my db.x. y", "\"my db\".\"x. y\""},
      {"db.\"say \"\"hi.\"\"\"", "db.say \"hi.\"", "db.\"say \"\"hi.\"\"\""},
      {"db.\"\"", "db.", "db.\"\""},
      {"\".x\"", "\x1f.x", "\".x\""},
      {"\"\".x", ".x", "\"\".x"},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("CREATE TRIGGER t ON ") + c.written + " WHEN (x > 1) CALL p()";
    auto first = parser::parse(sql);
    ASSERT_TRUE(first) << sql << "\n" << first.error().to_string();
    const auto& trigger = *first->get_if<CreateTrigger>();
    // Checked before rendering, so a wrong split in the parser is told apart from a wrong quoting
    // in the renderer.
    EXPECT_EQ(trigger.table, c.stored) << sql;
    std::string text = render(*first);
    // The SQL names no definer, hence the empty one in the expected text.
    EXPECT_EQ(text, std::string("CREATE TRIGGER t ON ") + c.rendered +
                        " WHEN (x > 1) CALL p ()          DEFINER ''")
        << sql;
    auto second = parser::parse(text);
    ASSERT_TRUE(second) << text << "\n" << second.error().to_string();
    EXPECT_EQ(second->get_if<CreateTrigger>()->table, c.stored) << text;
    EXPECT_EQ(render(*second), text);
  }
}

// Texts the renderer wrote before table names were cut at their first point only still read
// back and render to the same bytes: only names holding a point render differently, and those
// never read back before.
TEST(SqlRenderRoundTrip, StoredTextsOfEarlierRenderingsAreUnchanged) {
  // Each entry is already in canonical form, including the ten blanks in triggers, so reading and
  // rendering it should change nothing except where option keys are folded.
  for (const char* stored : {
           "CREATE TRIGGER t ON db.orders WHEN (x > 1) CALL audit (x)          DEFINER 'd' WITH "
           "(k = 'a', m = 'b')",
           "CREATE TRIGGER \"my trigger\" ON \"my db\".\"select\" WHEN (a) CALL c ()          "
           "DEFINER 'd'",
           "CREATE TRIGGER IF NOT EXISTS t ON orders WHEN (x > 1) CALL p ()          DEFINER 'd'",
           "CREATE JOB \"1x\" ON SCHEDULE EVERY '1s' CALL c () DEFINER 'd' WITH (storage.\"Table\" "
           "= 'v')",
           "CREATE PROCEDURE \"a--b\"(END ANY) DEFINER 'd' BEGIN LEAVE; END",
       }) {
    auto parsed = parser::parse(stored);
    ASSERT_TRUE(parsed) << stored << "\n" << parsed.error().to_string();
    std::string again = render(*parsed);
    auto reparsed = parser::parse(again);
    ASSERT_TRUE(reparsed) << again;
    // Holds for the folded key too, because both sides have been through the parser.
    EXPECT_EQ(reparsed->debug_string(), parsed->debug_string()) << stored;
    if (std::string_view(stored).find("storage.") == std::string_view::npos) {
      EXPECT_EQ(again, stored);  // option keys are folded to lower case when read
    }
  }
}

// Random definitions built from awkward pieces: every one renders and reads back unchanged.
TEST(SqlRenderRoundTrip, RandomDefinitions) {
  // Mixes plain words, reserved words, blanks, quotes, points and non-ASCII bytes. The first seven
  // entries also serve as parameter names, picked by position, so keep them distinct.
  const std::vector<std::string> names = {
      "j",   "my job",      "select",   "Table",
      "1x",  "a--b",        "it's",     "\xE6\x97\xA5\xE4\xBB\x98",
      "END", "when",        "call",     "definer",
      "x_1", "say \"hi\"",  "my.table", "a.b.c",
      ".",   "select.from", "x. \"y\""};
  // These are raw values that quoted() escapes later: the entry of two quotes becomes six, four
  // for the doubled pair and two around them.
  const std::vector<std::string> texts = {"admin", "O'Brien", "a  b", "''", "", "x'y'z", "%_\\"};
  // Keys are pasted into the SQL as written, so the one with a blank brings its own double quotes.
  const std::vector<std::string> keys = {"retention", "ooo", "k", "Storage.Codec", "\"my key\""};
  const std::vector<std::string> values = {"5m", "3", "0.50", "TRUE", "(a, 'b c')", "['x', 'y']"};
  const std::vector<std::string> predicates = {"x > 1",
                                               "status = 'paid'",
                                               "(a = 1) OR (b = 2)",
                                               "\"select\" = 'it''s'",
                                               "a IN (1, 2) AND NOT b IS NULL",
                                               "a.b.c LIKE '%x%'",
                                               "f(x, 2.5) >= -3"};
  const std::vector<std::string> args = {"", "1", "x, 'a''b'", "now(), 1.5, -2", "\"order\""};
  const std::vector<std::string> schedules = {"EVERY 5m", "every '10s'", "CRON '0 3 * * *'",
                                              "cron '*/5  * * * *'"};
  const std::vector<std::string> types = {"INT", "varchar", "Document", "any", "bigint"};
  // The WHILE step has no closing semicolon, so the parser also has to accept whatever follows
  // directly after END WHILE.
  const std::vector<std::string> steps = {
      "SET x = 1;",
      "SELECT a, b INTO x, y FROM t WHERE a > 1;",
      "IF a THEN LEAVE; ELSEIF b THEN SET c = 'it''s'; ELSE RETURN {k: 1, 'a b': 'c  d'}; END IF;",
      "WHILE n > 0 DO SET n = n - 1; END WHILE",
      "FOR r IN (SELECT id FROM \"my table\") DO CALL q(r); END FOR;",
      "DECLARE c CURSOR FOR SELECT * FROM t; OPEN c; FETCH c INTO a; CLOSE c;",
      "BEGIN INSERT INTO t (id) VALUES (1); EXCEPTION WHEN others THEN LEAVE; END;",
      "DECLARE n INT DEFAULT 0;",
      "RETURN;"};

  // The fixed seed makes a failure repeatable with the same build. Other standard libraries or
  // compilers may generate different definitions, as the distributions and the order of the picks
  // within one expression are not fixed by the language.
  std::mt19937 rng(20261216);
  // The list must not be empty, since size() - 1 would wrap around.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  // Quotes even plain words, which leaves it to the renderer to decide which names can go bare.
  auto ident = [&](const std::string& n) {
    std::string out = "\"";
    for (char c : n) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  // Writes zero to three options. Keys are picked independently, so one list may repeat a key.
  auto with = [&] {
    int n = std::uniform_int_distribution<int>(0, 3)(rng);
    if (n == 0) return std::string();
    std::string out = " WITH (";
    for (int i = 0; i < n; ++i) {
      if (i != 0) out += ", ";
      out += pick(keys) + " = " + (coin() ? pick(values) : quoted(pick(texts)));
    }
    return out + ")";
  };
  auto call = [&] { return "CALL " + ident(pick(names)) + "(" + pick(args) + ")"; };
  // Either part may hold points of its own, so both ways of storing a table text come up: joined
  // by a point and joined by U+001F.
  auto table = [&] {
    return coin() ? ident(pick(names)) : ident(pick(names)) + "." + ident(pick(names));
  };

  for (int i = 0; i < 300; ++i) {
    std::string ine = coin() ? "IF NOT EXISTS " : "";
    std::string sql;
    // Takes the kinds in turn, 100 of each over the 300 rounds.
    switch (i % 3) {
      case 0:
        sql = "CREATE JOB " + ine + ident(pick(names)) + " ON SCHEDULE " + pick(schedules) + " " +
              call() + " DEFINER " + quoted(pick(texts)) + with();
        break;
      case 1:
        // The lower-case definer is deliberate input: keywords must be read in either case.
        sql = "CREATE TRIGGER " + ine + ident(pick(names)) + " ON " + table() + " WHEN (" +
              pick(predicates) + ") " + call() + " definer " + quoted(pick(texts)) + with();
        break;
      default: {
        sql = "CREATE PROCEDURE " + ine + ident(pick(names)) + "(";
        int params = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int k = 0; k < params; ++k) {
          if (k != 0) sql += ", ";
          // Steps through the names by three, so k = 0, 1, 2 gives j, Table and it's, and no
          // procedure gets the same parameter name twice.
          sql += ident(names[static_cast<std::size_t>(k) * 3]) + " " + pick(types);
        }
        sql += ") DEFINER " + quoted(pick(texts)) + " BEGIN ";
        int count = std::uniform_int_distribution<int>(1, 3)(rng);
        // At least one step is added, so the body is never empty; the trailing blank keeps
        // neighbouring steps apart.
        for (int k = 0; k < count; ++k) sql += pick(steps) + " ";
        // Half of the procedures on average get a handler with two conditions, in different letter
        // case, to cover handler lists as well.
        if (coin()) sql += "EXCEPTION WHEN not_found, OTHERS THEN " + pick(steps) + " ";
        sql += "END";
        break;
      }
    }
    expect_round_trip(sql);
  }
}

}  // namespace
}  // namespace kvoril_sql::ast

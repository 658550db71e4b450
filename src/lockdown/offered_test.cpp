// Reading a captured Codex request and judging what it offers the model.

#include "lockdown/offered.h"

#include <gtest/gtest.h>

namespace brellox::lockdown {
namespace {

using V = std::vector<std::string>;

// The exec description a locked-down codex writes: the service's tools and the three MCP
// resource tools as headings among prose and code.
constexpr const char* kExecDescription =
    "Run JavaScript.\\n\\n## Tools\\n### `list_mcp_resource_templates`\\nLists templates.\\n"
    "### `list_mcp_resources`\\n```js\\n### `not_a_heading_in_prose` is still a line start\\n```"
    "\\n### `read_mcp_resource`\\n#### `deeper`\\n ### `indented`\\nsee ### `inline`\\n";

// Each row gives a whole body and the exact three lists expected from it. The lists are compared
// in order, so a change in the order in which ReadRequest visits tools, input items and the
// top-level text fails here too.
TEST(ReadRequest, Table) {
  struct Row {
    const char* name;
    std::string body;
    V tools, nested, instructions;
  };
  // The body is glued together from raw strings around the description constant. That constant
  // holds a backslash followed by n, which is still valid inside a JSON string and becomes a line
  // break only when the body is parsed; a real line break there would make the JSON invalid. The
  // heading in the description of "wait" must stay out of the nested list, because only a tool
  // named "exec" has its description searched.
  const std::string lockedDown =
      std::string(
          R"({"model":"m","input":[)"
          R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"Lockdown check."}]},)"
          R"({"type":"message","role":"user","content":[{"type":"input_text","text":"ping"}]},)"
          R"({"type":"additional_tools","role":"developer","tools":[{"type":"namespace","name":"functions","tools":[)"
          R"({"type":"custom","name":"exec","description":")") +
      kExecDescription +
      R"("},{"type":"function","name":"wait","description":"### `hidden`"}]}]}]})";
  // In the second row, "x" sits in "b" inside "a" and comes out as "b.x", while its neighbour "y"
  // is "a.y": the recursion passes the inner name alone and leaves the outer prefix as it was.
  // Expected contents are JSON text, so a plain "s" keeps its quotes and an object's "text" key
  // comes before "type", whatever their order in the body. The last row hides a tool under an
  // unknown key to show that only the known places are searched.
  const Row rows[] = {
      {"the locked-down shape",
       lockedDown,
       {"functions.exec", "functions.wait"},
       // A heading is any line start, inside a code block too; deeper or indented ones are not.
       {"list_mcp_resource_templates", "list_mcp_resources", "not_a_heading_in_prose",
        "read_mcp_resource"},
       // The user's item is no instruction; the developer's tool item has no content.
       {R"([{"text":"Lockdown check.","type":"input_text"}])", ""}},
      {"top-level tools, unnamed ones by type, a namespace drops the outer prefix",
       R"({"tools":[{"type":"function","name":"shell"},{"type":"web_search"},)"
       R"({"type":"namespace","name":"a","tools":[{"type":"namespace","name":"b","tools":[{"name":"x"}]},{"name":"y"}]}]})",
       {"shell", "web_search", "b.x", "a.y"},
       {},
       {}},
      {"an exec tool outside a namespace is read too; a namespace named exec is not",
       R"({"tools":[{"type":"function","name":"exec","description":"### `one`"},)"
       R"({"type":"namespace","name":"exec","description":"### `two`","tools":[]}]})",
       {"exec"},
       {"one"},
       {}},
      {"instructions: system and developer items, then the top-level text",
       R"({"instructions":"be <apps_instructions>","input":[{"type":"message","role":"system","content":"s"},)"
       R"({"type":"message","role":"assistant","content":"a"},{"role":"developer"},)"
       R"({"role":"developer","content":"\u003cskills_instructions\u003e"}]})",
       {},
       {},
       {R"("s")", "", R"("<skills_instructions>")", "be <apps_instructions>"}},
      {"unknown keys and nulls are ignored",
       R"({"extra":{"tools":[{"name":"z"}]},"tools":null,"input":[null,{"type":"additional_tools","tools":null}],"instructions":null})",
       {},
       {},
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ReadRequest(r.body);
    // Stops the test on an error, since the checks below read the value inside the result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Tools, r.tools);
    EXPECT_EQ(got->Nested, r.nested);
    EXPECT_EQ(got->Instructions, r.instructions);
  }
}

TEST(ReadRequest, MalformedBodiesAreErrors) {
  // The bodies fail at different depths: the first two in parsing, "[]" at the object check, and
  // the others on a wrong type at the top level, in a tool or in an input item. In the last one
  // the namespace's own "tools" is refused before the recursion starts.
  for (const char* body :
       {"", "not json", "[]", R"({"tools":{}})", R"({"tools":[1]})", R"({"tools":[{"name":5}]})",
        R"({"input":[{"role":true}]})", R"({"input":["x"]})", R"({"instructions":[]})",
        R"({"tools":[{"type":"namespace","name":"n","tools":"x"}]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ReadRequest(body));
  }
}

TEST(Problems, Table) {
  // Nested names that raise no problem: the three listed ones and one accepted by its prefix. Rows
  // that offer the wrapper need at least one nested name, or the unreadable-wrapper problem would
  // join the one under test.
  const V clean = {"list_mcp_resource_templates", "list_mcp_resources", "read_mcp_resource",
                   "mcp__brellox__echo"};
  struct Row {
    const char* name;
    Offered in;
    V want;
  };
  // The braces fill Offered in field order: tools, nested tools, instructions. The row with a bare
  // "exec" has no nested names and still gets no wrapper problem, as only the full
  // "functions.exec" counts as the wrapper. Among the near misses, "mcp__brellox_echo" lacks the
  // second underscore, while the bare prefix "mcp__brellox__" is accepted. In the last row the
  // first text yields two problems, the second two and the third one, five in all; the text
  // without brackets yields none.
  const Row rows[] = {
      {"the wrapper listing only the service's and the resource tools",
       {{"functions.exec", "functions.wait"}, clean, {"plain text"}},
       {}},
      {"nothing offered at all", {}, {}},
      {"one more top-level tool",
       {{"functions.exec", "functions.apply_patch", "functions.wait"}, clean, {}},
       {"tool functions.apply_patch"}},
      {"the allowed names only count inside the functions namespace",
       {{"exec", "wait", "other.exec"}, {}, {}},
       {"tool exec", "tool other.exec", "tool wait"}},
      {"a wrapper whose description has no heading",
       {{"functions.exec", "functions.wait"}, {}, {}},
       {"the code-mode wrapper's tools could not be read"}},
      {"skills instructions and a foreign nested tool, sorted",
       {{"functions.exec"},
        {"read_mcp_resource", "exec_command"},
        {R"([{"text":"<skills_instructions>\n..."}])"}},
       {"instructions skills_instructions", "nested tool exec_command"}},
      {"near misses of the service's prefix",
       {{"functions.exec"}, {"mcp__brellox_echo", "mcp__other__echo", "mcp__brellox__"}, {}},
       {"nested tool mcp__brellox_echo", "nested tool mcp__other__echo"}},
      {"every block, duplicates kept",
       {{},
        {},
        {"<apps_instructions><plugins_instructions>", "<multi_agent_role> <skills_instructions>",
         "again <apps_instructions>", "skills_instructions without brackets"}},
       {"instructions apps_instructions", "instructions apps_instructions",
        "instructions multi_agent_role", "instructions plugins_instructions",
        "instructions skills_instructions"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Compares whole lists, so the sorting is tested as well: "instructions" lines come before
    // "nested tool" lines.
    EXPECT_EQ(Problems(r.in), r.want);
  }
}

}  // namespace
}  // namespace brellox::lockdown

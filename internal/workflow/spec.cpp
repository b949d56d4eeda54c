/*
 * Turns the YAML text of a workflow into a Workflow value. Parse loads the text, tries the fields
 * under a `workflow` key first and, when that gives an error or no title, decodes the document
 * again from its top level. SpecDecoder walks the nodes by hand and charges visited nodes to a
 * budget, which starts afresh for each of the two attempts. Its failures come back as base::Error
 * values that name a line, while exceptions from yaml-cpp are caught in Parse. Whether the steps
 * make sense together is not checked here.
 */
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/utf8.h"
#include "workflow/workflow.h"

namespace velmar::workflow {

namespace {

// Aliases let a small document name one node many times; the decoder visits
// every reference, so the number of visited nodes is capped.
constexpr int64_t kSpecDecodeBudget = 200'000;

// A null node counts as absent: the decoding methods then return success and leave their target as
// it was. The budget is not refilled, so one decoder serves one pass over a document.
struct SpecDecoder {
  int64_t budget = kSpecDecodeBudget;

  // Takes one unit per visited node. The 200,000th call brings the budget to 0 and still passes;
  // the next one brings it to -1 and fails. Callers spend before they look at the node's kind, so
  // a node of the wrong kind is charged too.
  base::Error Spend(const YAML::Node& node) {
    if (--budget >= 0) return {};
    return Failure(node, "document too large");
  }

  static std::string KindTag(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Sequence:
        return "!!seq";
      case YAML::NodeType::Map:
        return "!!map";
      default:
        return "!!str";
    }
  }

  // yaml-cpp counts lines from zero, hence the + 1.
  static base::Error Failure(const YAML::Node& node, const std::string& what) {
    return base::Error::New(fmt::format("yaml: line {}: {}", node.Mark().line + 1, what));
  }

  // For `estimated_minutes: soon` the message ends in "cannot unmarshal !!str `soon` into int". A
  // list or map has no scalar text, so there only the kind is shown.
  static base::Error Mismatch(const YAML::Node& node, const char* into) {
    std::string shown;
    if (node.IsScalar()) shown = " `" + node.Scalar() + "`";
    return Failure(node, fmt::format("cannot unmarshal {}{} into {}", KindTag(node), shown, into));
  }

  // Takes a scalar of any look: an unquoted 30 arrives as the text "30".
  base::Error String(const YAML::Node& node, std::string* out) {
    VELMAR_RETURN_IF_ERROR(Spend(node));
    if (node.IsNull()) return {};
    if (!node.IsScalar()) return Mismatch(node, "string");
    *out = node.Scalar();
    return {};
  }

  base::Error Int(const YAML::Node& node, int64_t* out) {
    VELMAR_RETURN_IF_ERROR(Spend(node));
    if (node.IsNull()) return {};
    // A quoted scalar is a text, never a number.
    if (!node.IsScalar() || node.Tag() == "!") return Mismatch(node, "int");
    // The conversion throws when the text is not an integer that fits. Turning that into a
    // Mismatch here keeps the line number and the offending text in the message.
    try {
      *out = node.as<int64_t>();
    } catch (const YAML::Exception&) {
      return Mismatch(node, "int");
    }
    return {};
  }

  base::Error StringList(const YAML::Node& node, std::vector<std::string>* out) {
    VELMAR_RETURN_IF_ERROR(Spend(node));
    if (node.IsNull()) return {};
    if (!node.IsSequence()) return Mismatch(node, "[]string");
    for (const YAML::Node& item : node) {
      std::string value;
      // A null item is no error: value stays empty and an empty string joins the list.
      VELMAR_RETURN_IF_ERROR(String(item, &value));
      out->push_back(std::move(value));
    }
    return {};
  }

  base::Error DecodeStep(const YAML::Node& node, Step* step) {
    VELMAR_RETURN_IF_ERROR(Spend(node));
    if (node.IsNull()) return {};
    if (!node.IsMap()) return Mismatch(node, "workflow.Step");
    for (const auto& entry : node) {
      VELMAR_RETURN_IF_ERROR(Spend(entry.first));
      // A key that is itself a list or map cannot match a field name. It is passed over like an
      // unknown key, whose value is not entered and so costs nothing beyond the key.
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      const YAML::Node& value = entry.second;
      if (key == "id") VELMAR_RETURN_IF_ERROR(String(value, &step->id));
      else if (key == "title") VELMAR_RETURN_IF_ERROR(String(value, &step->title));
      else if (key == "assignee_role") VELMAR_RETURN_IF_ERROR(String(value, &step->assignee_role));
      else if (key == "assignee_class") VELMAR_RETURN_IF_ERROR(String(value, &step->assignee_class));
      else if (key == "assignee_dept") VELMAR_RETURN_IF_ERROR(String(value, &step->assignee_dept));
      else if (key == "priority") VELMAR_RETURN_IF_ERROR(String(value, &step->priority));
      else if (key == "depends_on") VELMAR_RETURN_IF_ERROR(StringList(value, &step->depends_on));
      else if (key == "estimated_minutes") VELMAR_RETURN_IF_ERROR(Int(value, &step->estimated_minutes));
    }
    return {};
  }

  base::Error DecodeWorkflow(const YAML::Node& node, Workflow* wf) {
    VELMAR_RETURN_IF_ERROR(Spend(node));
    if (node.IsNull()) return {};
    if (!node.IsMap()) return Mismatch(node, "workflow.Workflow");
    for (const auto& entry : node) {
      VELMAR_RETURN_IF_ERROR(Spend(entry.first));
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      const YAML::Node& value = entry.second;
      if (key == "title") {
        VELMAR_RETURN_IF_ERROR(String(value, &wf->title));
      } else if (key == "goal_id") {
        VELMAR_RETURN_IF_ERROR(String(value, &wf->goal_id));
      } else if (key == "template_id") {
        VELMAR_RETURN_IF_ERROR(String(value, &wf->template_id));
      } else if (key == "steps") {
        // The list node is charged here because no helper method receives it; DecodeStep charges
        // the items itself.
        VELMAR_RETURN_IF_ERROR(Spend(value));
        if (value.IsNull()) continue;
        if (!value.IsSequence()) return Mismatch(value, "[]workflow.Step");
        // A later list replaces an earlier one instead of adding to it.
        wf->steps.clear();
        for (const YAML::Node& item : value) {
          Step step;
          VELMAR_RETURN_IF_ERROR(DecodeStep(item, &step));
          wf->steps.push_back(std::move(step));
        }
      }
    }
    return {};
  }
};

// The envelope's inner record; an error when the text is no envelope.
base::Error DecodeSpecEnvelope(const YAML::Node& root, Workflow* wf) {
  if (!root.IsMap()) return base::Error::New("not an envelope");
  const YAML::Node& const_root = root;
  // The const operator[] looks the key up without inserting it; for a missing key the result is a
  // node that is not defined.
  const YAML::Node inner = const_root["workflow"];
  if (!inner.IsDefined()) return base::Error::New("not an envelope");
  SpecDecoder decoder;
  return decoder.DecodeWorkflow(inner, wf);
}

}  // namespace

base::Result<Workflow> Parse(const std::string& text) {
  if (base::TrimSpace(text).empty()) return base::Error::New("workflow: empty yaml");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error::New(fmt::format("workflow: yaml parse: yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("workflow: yaml parse: ") + e.what());
  }
  try {
    Workflow envelope;
    // An error from the envelope is dropped, not reported: the top level gets its turn and decides
    // the final message. That pass fills a new Workflow, so nothing half-decoded in the envelope
    // carries over.
    if (!DecodeSpecEnvelope(root, &envelope) && !envelope.title.empty()) {
      envelope.yaml_spec = text;
      return envelope;
    }
    Workflow top;
    SpecDecoder decoder;
    if (base::Error err = decoder.DecodeWorkflow(root, &top)) return base::Error::Wrap("workflow: yaml parse", err);
    // A document holding nothing but YAML comments loads as null, decodes without error and ends
    // here. A title of blanks passes this test; Validate is the one that trims.
    if (top.title.empty()) {
      return base::Error::New(
          "workflow: yaml missing title (use either `workflow.title` envelope or top-level `title`)");
    }
    top.yaml_spec = text;
    return top;
  } catch (const std::exception& e) {
    return base::Error::New(std::string("workflow: yaml parse: ") + e.what());
  }
}

}  // namespace velmar::workflow

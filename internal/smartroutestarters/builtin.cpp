// The starter document shipped with the service: shown until the first
// fetch succeeds, and whenever the catalogue host cannot be reached.
#include "internal/smartroutestarters/catalog.h"

namespace halyx::smartroutestarters {

std::string_view BuiltInDocument() {
  static constexpr std::string_view document = R"json({
  "schema_version": 1,
  "generated_at": "2026-08-31T00:00:00Z",
  "locale": "en",
  "collections": [
    {"id": "featured", "title": "Featured starters",
     "description": "Balanced Smart Routes that suit most people on their first day.",
     "starters": ["everyday-assistant", "creative-and-code"]},
    {"id": "with-rules", "title": "Starters with rules",
     "description": "Smart Routes whose rules act on budget, private data or a share of the traffic.",
     "starters": ["budget-aware", "private-by-default", "try-a-new-model"]}
  ],
  "starters": [
    {"id": "everyday-assistant", "revision": 1, "name": "Everyday Assistant",
     "summary": "Sends quick questions to a fast model, writing to a strong writer and hard problems to a careful reasoner.",
     "tags": ["general", "assistant", "writing"],
     "endpoint_families": ["openai.responses", "openai.chat_completions", "anthropic.messages"],
     "lanes": [
       {"id": "quick-help", "name": "Quick help", "description": "Short factual questions, definitions, conversions and small everyday tasks.", "target_hint": "A fast, low-cost model."},
       {"id": "writing", "name": "Writing", "description": "Drafting, rewriting, summarising or polishing emails, posts and documents.", "target_hint": "A model with strong general writing."},
       {"id": "deep-work", "name": "Deep work", "description": "Multi-step reasoning, analysis, planning and questions that need careful thought.", "target_hint": "A capable reasoning model."}
     ],
     "fallback": {"target_hint": "A general-purpose model."}},
    {"id": "creative-and-code", "revision": 1, "name": "Creative and Code",
     "summary": "Separates programming work from creative and marketing writing so each reaches a model that suits it.",
     "tags": ["coding", "creative", "marketing"],
     "endpoint_families": ["openai.responses", "openai.chat_completions", "anthropic.messages"],
     "lanes": [
       {"id": "coding", "name": "Coding", "description": "Writing, reviewing, explaining or debugging code, scripts and queries.", "target_hint": "A code-capable model."},
       {"id": "creative-writing", "name": "Creative writing", "description": "Stories, slogans, product copy, campaign ideas and other creative text.", "target_hint": "A model good at creative writing."}
     ],
     "fallback": {"target_hint": "A general-purpose model."}}
  ],
  "rule_starters": [
    {"id": "budget-aware", "revision": 1, "name": "Budget-aware",
     "summary": "Routes as usual until most of the monthly budget is spent, then keeps requests on this machine.",
     "tags": ["budget", "cost", "general"],
     "endpoint_families": ["openai.responses", "openai.chat_completions", "anthropic.messages"],
     "lanes": [
       {"id": "quick-help", "name": "Quick help", "description": "Short factual questions, definitions, conversions and small everyday tasks.", "target_hint": "A fast, low-cost model."},
       {"id": "deep-work", "name": "Deep work", "description": "Multi-step reasoning, analysis, planning and questions that need careful thought.", "target_hint": "A capable reasoning model."}
     ],
     "fallback": {"target_hint": "A general-purpose model."},
     "rules": [
       {"id": "over-budget", "name": "Over budget",
        "when": [{"fact": "route.spend.monthPercent", "op": "gte", "value": 80}],
        "then": {"target_hint": "A model on this machine."}}
     ],
     "budget": {"month_usd": 100}},
    {"id": "private-by-default", "revision": 1, "name": "Private by default",
     "summary": "Keeps messages that carry health, payment, identity or credential data on this machine.",
     "notice": "Data protection must be on for a lane or the fallback, otherwise this rule never matches.",
     "tags": ["privacy", "data-protection", "general"],
     "endpoint_families": ["openai.responses", "openai.chat_completions", "anthropic.messages"],
     "lanes": [
       {"id": "everyday", "name": "Everyday", "description": "Everyday questions, writing and small tasks.", "target_hint": "A fast, low-cost model."},
       {"id": "deep-work", "name": "Deep work", "description": "Multi-step reasoning, analysis, planning and questions that need careful thought.", "target_hint": "A capable reasoning model."}
     ],
     "fallback": {"target_hint": "A general-purpose model."},
     "rules": [
       {"id": "private-data", "name": "Private data",
        "when": [{"fact": "protection.categories", "op": "in", "value": ["health", "payment", "government-id", "credentials"]}],
        "then": {"target_hint": "A model on this machine."}}
     ]},
    {"id": "try-a-new-model", "revision": 1, "name": "Try a new model",
     "summary": "Sends a small share of requests to a model you want to try while the rest route as usual.",
     "tags": ["rollout", "testing", "general"],
     "endpoint_families": ["openai.responses", "openai.chat_completions", "anthropic.messages"],
     "lanes": [
       {"id": "everyday", "name": "Everyday", "description": "Everyday questions, writing and small tasks.", "target_hint": "A fast, low-cost model."},
       {"id": "coding", "name": "Coding", "description": "Writing, reviewing, explaining or debugging code, scripts and queries.", "target_hint": "A code-capable model."}
     ],
     "fallback": {"target_hint": "A general-purpose model."},
     "rules": [
       {"id": "trial", "name": "Trial",
        "when": [{"fact": "random.percent", "op": "lt", "value": 10}],
        "then": {"target_hint": "The model you want to try."}}
     ]}
  ]
})json";
  return document;
}

}  // namespace halyx::smartroutestarters

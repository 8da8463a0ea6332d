// The Smart Route engine's names as the gateway router and its callers use
// them: the classifier contract, routeable text and turn shape, facts and
// their evaluation, and the router model's identity.
#pragma once

#include "internal/routebudget/zone.h"
#include "internal/smartroute/classifier.h"
#include "internal/smartroute/facts.h"
#include "internal/smartroute/identity.h"
#include "internal/smartroute/text.h"

namespace halyx::gateway {

using smartroute::ClassificationRequest;
using smartroute::ClassificationResult;
using smartroute::ClassificationRoute;
using smartroute::Classifier;
using smartroute::ErrClassifierCircuitOpen;
using smartroute::ErrInvalidClassifierOutput;
using smartroute::ErrUnknownRoute;
using smartroute::RouterModelReady;
using smartroute::RouterModelStatus;

using smartroute::CountUserTurns;
using smartroute::ExtractRouteableText;
using smartroute::InspectTurn;
using smartroute::IsClearFollowUp;
using smartroute::LatestResponsesUserText;
using smartroute::MaxRouteableTextBytes;
using smartroute::TurnShape;

using smartroute::EvaluateGuards;
using smartroute::EvaluateRulesFrom;
using smartroute::Facts;
using smartroute::FactSet;
using smartroute::GuardFactsNeeded;
using smartroute::GuardMatch;
using smartroute::RuleFactsNeeded;
using smartroute::RuleMatch;

using smartroute::IsRouterModel;
using smartroute::IsRouterModelID;

}  // namespace halyx::gateway

// What every list shares: its failure, kept apart from the records so that a
// reader of one answer builds without the catalogue's rules.
#include "internal/providermodels/providermodels.h"

namespace halyx::providermodels {

errs::Error invalidModelList(std::string message, errs::Error cause) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return errs::typed(InvalidModelList{std::move(message)}, std::move(causes));
}

std::string invalidModelListMessage(std::string_view name) {
  return std::string(name) + " returned an invalid model list response.";
}

}  // namespace halyx::providermodels

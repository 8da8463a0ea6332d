// A model job queued for its target: stored with its "job.queued" audit event
// in one transaction, and only when no other active job holds the target.
#pragma once

#include <string_view>

#include "internal/actionjobs/queue.h"
#include "internal/domain/operational.h"
#include "internal/http/request.h"
#include "internal/httpapi/server.h"

namespace halyx::modelsapi {

// A new queued "model.pull" job of a service: metadata "action", "serviceId",
// "model", "modelId" and "modelPullKey"; "modelSource" when source is set.
domain::Job newModelPullJob(std::string_view serviceID, std::string_view model, std::string_view modelID,
                            std::string_view pullKey, std::string_view source);

// The queue's answer: the conflicting job when another one holds the target;
// the queue's error (actionjobs::ErrActiveInspect and others) unchanged.
errs::Result<actionjobs::EnqueueResult> enqueueJobWithAudit(httpapi::Server& server, actionjobs::Queue& queue,
                                                            const http::Request& r, const actionjobs::Target& target,
                                                            std::string_view ignoreJobID, const domain::Job& job);

}  // namespace halyx::modelsapi

// The compiled JSON codecs of the records of cluster_benchmark.h.
#include "internal/domain/cluster_benchmark.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkInput)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkNode)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkMetrics)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkStep)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkResult)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkRun)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkSetup)
HALYX_JSON_CODEC_DEFINE(ClusterBenchmarkPage)

}  // namespace halyx::domain

// The shared domain records of the runtime service. (Being built.)
#pragma once

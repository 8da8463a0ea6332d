// The project's own HTTP types: header, bodies, requests, response writers and
// handlers. Servers and clients translate to and from these.
#pragma once

#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/http/sniff.h"
#include "internal/http/url.h"

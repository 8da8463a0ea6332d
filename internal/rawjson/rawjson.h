// JSON whose bytes and number texts must survive exactly: caller bodies,
// signed feeds, re-encoded caller JSON. (Being built.)
#pragma once

'use strict';
// Shows the failure note after a rejected password (the server redirects
// back here with ?failed=1).
if (new URLSearchParams(location.search).has('failed')) {
  document.getElementById('failed').hidden = false;
}

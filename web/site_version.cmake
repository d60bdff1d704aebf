# Writes the page's service worker: the site's files, and a version named
# by their hash, so that any change to the page makes a new one.
#   cmake -DSITE=<folder> -DFILES=<a,b,...> -DTEMPLATE=<sw.js.in> -P site_version.cmake
string(REPLACE "," ";" files "${FILES}")
set(hashes "")
set(quoted "")
foreach(file IN LISTS files)
  file(SHA256 ${SITE}/${file} hash)
  string(APPEND hashes "${file}:${hash}\n")
  list(APPEND quoted "'${file}'")
endforeach()
string(SHA256 version "${hashes}")
string(SUBSTRING ${version} 0 16 SITE_VERSION)
list(JOIN quoted ", " SITE_FILES)
configure_file(${TEMPLATE} ${SITE}/sw.js @ONLY)

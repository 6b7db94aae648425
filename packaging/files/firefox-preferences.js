// kavex-palisto-eventry: Firefox looks into its system extension folder (/usr/lib/mozilla/extensions) only
// when a profile is made or Firefox itself is updated. Looking at every start as well lets profiles that
// existed before the package was installed (or upgraded, or removed) see the change at their next start.
pref("extensions.startupScanScopes", 8);

"""What the tests share besides fixtures (those stay in conftest.py):
`messages` (the module's argument errors), `constants` (CK_ULONG size,
limits and bytes), `builders` (the few objects the package's helpers do
not build), `surface` (the golden files read once), `processes` (the test
providers, peer tools and interpreters of their own), `zygote` (the
process those interpreters are forked from), `leaks` (LeakSanitizer's
switch, for what is no test's leak), `cases` (the prelude of cases run in
an interpreter of their own) and `token` (a logged-in SoftHSM2 session for
the crypto tests)."""

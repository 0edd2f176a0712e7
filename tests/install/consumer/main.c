/* A host program built against an installed mavo. */
#include <mavo.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const mavo_dtype_info* rows = NULL;
  if (mavo_dtype_table(&rows) != 28 || strcmp(mavo_version_string(), "0.12.0") != 0) return 1;
  mavo_spec* spec = NULL;
  if (mavo_spec_parse("dreb", 4, &spec) != MAVO_ERR_SPEC) return 1;
  printf("mavo %s: %s\n", mavo_version_string(), mavo_last_error());
  return 0;
}

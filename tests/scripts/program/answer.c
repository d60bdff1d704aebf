/* A real program for the tools to patch: built twice, with ANSWER 41 and
   42, it is the original and the modified file. */
#include <stdio.h>

/* Volatile, so that the value stays a word in the program's data. */
static volatile int answer = ANSWER;

int main(void) {
  printf("the answer is %d\n", answer);
  return 0;
}

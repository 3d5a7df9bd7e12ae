package KwApiJni;

// A progress object whose callback throws.
public class KwApiThrowingProgress {
  public int calls;

  public int CallBackProcess(int percent) {
    ++calls;
    throw new IllegalStateException("progress " + percent);
  }
}

package KwApiJni;

// A progress object without CallBackProcess.
public class KwApiNoProgress {
  public int callBackProcess(int percent) {
    return percent;
  }
}

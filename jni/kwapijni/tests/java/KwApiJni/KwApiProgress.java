package KwApiJni;

import java.util.ArrayList;
import java.util.List;

// Records every percentage and the thread it came on.
public class KwApiProgress {
  private final List<Integer> percents = new ArrayList<>();
  private final List<String> threads = new ArrayList<>();

  public synchronized int CallBackProcess(int percent) {
    percents.add(percent);
    threads.add(Thread.currentThread().getName());
    return 0;
  }

  public synchronized String percents() {
    StringBuilder s = new StringBuilder();
    for (int p : percents) s.append(s.length() == 0 ? "" : ",").append(p);
    return s.toString();
  }

  // The one thread every call came on, "" for none, "mixed" for several.
  public synchronized String thread() {
    String one = "";
    for (String t : threads) {
      if (one.isEmpty()) one = t;
      else if (!one.equals(t)) return "mixed";
    }
    return one;
  }
}

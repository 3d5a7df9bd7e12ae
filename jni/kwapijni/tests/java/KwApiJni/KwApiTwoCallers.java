package KwApiJni;

// Two Java threads running long natives at the same time.
public class KwApiTwoCallers {
  public final KwApiProgress first = new KwApiProgress();
  public final KwApiProgress second = new KwApiProgress();
  public final KwApiAuthInfo firstInfo = new KwApiAuthInfo();
  public final KwApiAuthInfo secondInfo = new KwApiAuthInfo();
  public long firstCode = -1;
  public long secondCode = -1;

  public void run(KwApi api, String url) throws InterruptedException {
    Thread a = new Thread(() -> firstCode = api.KW_SealVerify(url, firstInfo, first, 0), "caller-1");
    Thread b = new Thread(() -> secondCode = api.KW_SealLocalCheck((byte) 1, secondInfo, second, 0), "caller-2");
    a.start();
    b.start();
    a.join();
    b.join();
  }
}

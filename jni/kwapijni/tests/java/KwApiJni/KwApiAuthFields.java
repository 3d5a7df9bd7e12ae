package KwApiJni;

// Every field of KwApiAuthInfo but strExtension5: as an out object of its
// own, the natives must refuse it before any seal operation.
public class KwApiAuthFields {
  public String strSealSerial;
  public String strSealName;
  public String strStateCode;
  public String strUserCompanyNameChs;
  public String strUserCompanyNameMin;
  public String strUserCompanyNameEng;
  public String strApprovalCompanyCode;
  public String strApprovalCompanyNameChs;
  public String strProductCompanyCode;
  public String strProductCompanyNameChs;
  public String strProductCompanyNameMin;
  public String strProductCompanyNameEng;
  public String strSealTypeCode;
  public String strMaterialCode;
  public String strOperator;
  public String strOperatorID;
  public String strApprovalDate;
  public String strProductDate;
  public String strPersonName;
  public String strPersonIdentity;
  public String strSocialCredit;
  public String strCompanyType;
  public String strSealSpec;
  public String strExtension1;
  public String strExtension2;
  public String strExtension3;
  public String strExtension4;
  public String pbPicCompress;
  public long dwPictureWidth;
  public long dwPictureHeight;
  public long dwPicCompressLen;
}

package KwApiJni;

// Input of the two personalisation natives.
public class KwApiPersonalizeInfo {
  public String strSealSerial;
  public String strSealName;
  public String strStateCode;
  public String strUserCompanyCode;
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
  public String strInkpadDesc;
  public String strOperator;
  public String strOperatorID;
  public String strApprover;
  public String strApprovalDate;
  public String strUndertakeDate;
  public String strProductDate;
  public String strCompressLabel;
  public String strPersonName;
  public String strPersonIdentity;
  public String strWibDataPath;
  public String strApproveNo;
  public String strSocialCredit;
  public String strCompanyType;
  public String strSealSpec;
  public String strExtension1;
  public String strExtension2;
  public String strExtension3;
  public String strExtension4;
  public String strExtension5;
  public String strPicturePath;
}

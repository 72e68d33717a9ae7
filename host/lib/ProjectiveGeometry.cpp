#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace Ostrelan::ProjectiveGeometry
{
	namespace
	{
		// Similarity that moves the centroid of the points to the origin and scales their mean distance
		// from it to sqrt(dim); keeps the linear estimates well conditioned.
		template <int Dim>
		Eigen::Matrix<double, Dim + 1, Dim + 1> normalisingTransform(
			const std::vector<Eigen::Matrix<double, Dim, 1>>& points)
		{
			Eigen::Matrix<double, Dim, 1> centroid = Eigen::Matrix<double, Dim, 1>::Zero();
			for (const auto& p : points)
				centroid += p;
			centroid /= double(points.size());
			double meanDistance = 0.0;
			for (const auto& p : points)
				meanDistance += (p - centroid).norm();
			meanDistance /= double(points.size());
			double scale = meanDistance > 0.0 ? std::sqrt(double(Dim)) / meanDistance : 1.0;
			Eigen::Matrix<double, Dim + 1, Dim + 1> T = Eigen::Matrix<double, Dim + 1, Dim + 1>::Identity();
			T.template topLeftCorner<Dim, Dim>() *= scale;
			T.template topRightCorner<Dim, 1>() = -scale * centroid;
			return T;
		}

		// Null vector of A (its right singular vector of the smallest singular value); false when the null
		// space is not one-dimensional, i.e. the correspondences do not determine the solution.
		bool nullVector(const Eigen::MatrixXd& A, Eigen::VectorXd& v)
		{
			Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
			const Eigen::VectorXd& s = svd.singularValues();
			const int n = int(A.cols());
			if (s.size() < n - 1 || s(0) <= 0.0 || !std::isfinite(s(0)))
				return false;
			if (s(n - 2) <= 1e-12 * s(0))
				return false;
			v = svd.matrixV().col(n - 1);
			return true;
		}

		// Flips the sign of a projection so that the left 3×3 block has a positive determinant.
		void makePositive(Matrix3x4d& P)
		{
			if (P.leftCols<3>().determinant() < 0.0)
				P = -P;
		}
	}

	bool decomposeProjectionMatrix(const Matrix3x4d& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t,
								   bool ensureRotation)
	{
		Eigen::Matrix3d M = P.leftCols<3>();
		Eigen::Vector3d p4 = P.col(3);
		const double det = M.determinant();
		if (!std::isfinite(det) || std::abs(det) <= std::numeric_limits<double>::min() ||
			std::abs(det) <= 1e-14 * std::pow(M.norm(), 3))
			return false;
		if (ensureRotation && det < 0.0)
		{
			M = -M;
			p4 = -p4;
		}

		// RQ decomposition through QR of the row-reversed, transposed matrix: with E the exchange matrix,
		// (E·M)ᵀ = Q·U gives M = (E·Uᵀ·E)·(E·Qᵀ), an upper triangular factor times an orthogonal one.
		Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
		E(0, 2) = E(1, 1) = E(2, 0) = 1.0;
		Eigen::HouseholderQR<Eigen::Matrix3d> qr((E * M).transpose());
		Eigen::Matrix3d U = qr.matrixQR().triangularView<Eigen::Upper>();
		Eigen::Matrix3d Q = qr.householderQ();
		Eigen::Matrix3d upper = E * U.transpose() * E;
		Eigen::Matrix3d orthogonal = E * Q.transpose();

		// Move the signs into the orthogonal factor so that the intrinsic diagonal is positive; the
		// determinant of the orthogonal factor then carries the sign of det M.
		Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
		for (int i = 0; i < 3; ++i)
			if (upper(i, i) < 0.0)
				D(i, i) = -1.0;
		upper = upper * D;
		orthogonal = D * orthogonal;

		t = upper.triangularView<Eigen::Upper>().solve(p4);
		K = upper / upper(2, 2);
		K(1, 0) = K(2, 0) = K(2, 1) = 0.0;
		R = orthogonal;
		return true;
	}

	void convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& clip, int width, int height,
													   Matrix3x4d& P)
	{
		// Viewport of the conventions: u = (x_ndc + 1)·w/2 − 0.5, v = (1 − y_ndc)·h/2 − 0.5.
		const double w = width, h = height;
		P.row(0) = 0.5 * w * clip.row(0) + (0.5 * w - 0.5) * clip.row(3);
		P.row(1) = -0.5 * h * clip.row(1) + (0.5 * h - 0.5) * clip.row(3);
		P.row(2) = clip.row(3);
	}

	Matrix3x4d convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& clip, int width, int height)
	{
		Matrix3x4d P;
		convertOpenGlToComputerVisionProjectionMatrix(clip, width, height, P);
		return P;
	}

	void convertComputerVisionToOpenGlProjectionMatrix(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
													   const Eigen::Vector3d& t, int width, int height, double near,
													   double far, Eigen::Matrix4d& projection,
													   Eigen::Matrix4d& modelView, bool topLeftOrigin)
	{
		const double w = width, h = height;
		// Normalise K so that K(2,2) = 1; a K scaled by a positive factor describes the same camera.
		const Eigen::Matrix3d k = K / K(2, 2);
		const double fx = k(0, 0), skew = k(0, 1), cx = k(0, 2), fy = k(1, 1), cy = k(1, 2);

		modelView.setIdentity();
		modelView.topLeftCorner<3, 3>() = R;
		modelView.topRightCorner<3, 1>() = t;
		modelView.row(1) *= -1.0;
		modelView.row(2) *= -1.0;

		projection.setZero();
		projection(0, 0) = 2.0 * fx / w;
		projection(0, 1) = -2.0 * skew / w;
		projection(0, 2) = (w - 1.0 - 2.0 * cx) / w;
		projection(1, 1) = 2.0 * fy / h;
		projection(1, 2) = (2.0 * cy - h + 1.0) / h;
		projection(2, 2) = -(far + near) / (far - near);
		projection(2, 3) = -2.0 * far * near / (far - near);
		projection(3, 2) = -1.0;
		if (topLeftOrigin)
			projection.row(1) *= -1.0;
	}

	bool computeProjectionMatrix(const Eigen::Vector3d& source, const Eigen::Vector3d& c1, const Eigen::Vector3d& c2,
								 const Eigen::Vector3d& c3, const Eigen::Vector3d& c4, int width, int height,
								 Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t)
	{
		// The camera maps the ray direction d = X − source to pixels by a 3×3 matrix M (P = [M | −M·source]);
		// four rays and their four image corners fix M up to scale. Each side is written in the projective
		// basis of its first three points, scaled so that the fourth point is their sum.
		const double w = width, h = height;
		const Eigen::Vector3d rays[4] = {c1 - source, c2 - source, c3 - source, c4 - source};
		const Eigen::Vector3d pixels[4] = {{-0.5, -0.5, 1.0}, {w - 0.5, -0.5, 1.0}, {w - 0.5, h - 0.5, 1.0},
										   {-0.5, h - 0.5, 1.0}};
		double scale = 0.0;
		for (const auto& r : rays)
			scale = std::max(scale, r.norm());
		if (!(scale > 0.0) || !std::isfinite(scale) || width <= 0 || height <= 0)
			return false;

		auto basis = [](const Eigen::Vector3d* p, double normScale, Eigen::Matrix3d& B) {
			Eigen::Matrix3d A;
			A << p[0] / normScale, p[1] / normScale, p[2] / normScale;
			Eigen::FullPivLU<Eigen::Matrix3d> lu(A);
			lu.setThreshold(1e-10);
			if (!lu.isInvertible())
				return false;
			Eigen::Vector3d lambda = lu.solve(p[3] / normScale);
			if ((lambda.array().abs() < 1e-10).any())
				return false;
			B = A * lambda.asDiagonal();
			return true;
		};
		Eigen::Matrix3d Bd, Bp;
		if (!basis(rays, scale, Bd) || !basis(pixels, std::max(w, h), Bp))
			return false;
		// Any overall scale of M is harmless: the decomposition normalises it away.
		Eigen::Matrix3d M = Bp * Bd.inverse();

		// The detector lies in front of the camera: the corners must get positive depth.
		if ((M.row(2) * rays[0]) < 0.0)
			M = -M;
		Matrix3x4d P;
		P.leftCols<3>() = M;
		P.col(3) = -M * source;
		Eigen::Matrix3d k, r;
		Eigen::Vector3d tt;
		if (!decomposeProjectionMatrix(P, k, r, tt, false))
			return false;
		K = k;
		R = r;
		t = tt;
		return true;
	}

	bool reproject(const Eigen::Matrix4d& P, const Eigen::Vector2d& p, double depth, Eigen::Vector3d& source,
				   Eigen::Vector3d& point)
	{
		// Rows 0, 1 and 3 fix the ray; the depth row plays no part, so a matrix with any depth mapping works.
		Eigen::Matrix<double, 3, 4> A;
		A << P.row(0), P.row(1), P.row(3);
		// Camera centre: the null vector of A, by cofactors.
		Eigen::Vector4d C;
		for (int i = 0; i < 4; ++i)
		{
			Eigen::Matrix3d minor;
			for (int j = 0, c = 0; j < 4; ++j)
				if (j != i)
					minor.col(c++) = A.col(j);
			C(i) = ((i % 2) ? -1.0 : 1.0) * minor.determinant();
		}
		if (!(std::abs(C(3)) > 1e-300) || !C.allFinite())
			return false;
		const Eigen::Vector3d S = C.head<3>() / C(3);

		const Eigen::Vector2d ndc = 2.0 * p - Eigen::Vector2d::Ones();
		const Eigen::Vector3d plane1 = (A.row(0) - ndc.x() * A.row(2)).head<3>().transpose();
		const Eigen::Vector3d plane2 = (A.row(1) - ndc.y() * A.row(2)).head<3>().transpose();
		Eigen::Vector3d direction = plane1.cross(plane2);
		const Eigen::Vector3d viewAxis = A.row(2).head<3>().transpose();
		const double along = viewAxis.dot(direction);
		if (!(std::abs(along) > 0.0) || viewAxis.norm() == 0.0)
			return false;
		// Scale the direction so that one unit of it advances one unit along the viewing axis, forwards.
		direction *= viewAxis.norm() / along;
		source = S;
		point = S + depth * direction;
		return true;
	}

	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
								 Matrix3x4d& P)
	{
		if (X.size() != x.size() || X.size() < 6)
			return false;
		const Eigen::Matrix4d TX = normalisingTransform<3>(X);
		const Eigen::Matrix3d Tx = normalisingTransform<2>(x);
		const int n = int(X.size());
		Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2 * n, 12);
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Vector4d Xi = TX * X[i].homogeneous();
			const Eigen::Vector3d xi = Tx * x[i].homogeneous();
			A.block<1, 4>(2 * i, 0) = Xi.transpose();
			A.block<1, 4>(2 * i, 8) = -xi.x() * Xi.transpose();
			A.block<1, 4>(2 * i + 1, 4) = Xi.transpose();
			A.block<1, 4>(2 * i + 1, 8) = -xi.y() * Xi.transpose();
		}
		if (!A.allFinite())
			return false;
		Eigen::VectorXd v;
		if (!nullVector(A, v))
			return false;
		Matrix3x4d Pn;
		for (int r = 0; r < 3; ++r)
			Pn.row(r) = v.segment<4>(4 * r).transpose();
		Matrix3x4d result = Tx.inverse() * Pn * TX;
		if (std::abs(result.leftCols<3>().determinant()) <= 0.0)
			return false;
		makePositive(result);
		P = result / result.leftCols<3>().row(2).norm();
		return true;
	}

	double computeReprojectionError(const Matrix3x4d& P, const std::vector<Eigen::Vector3d>& X,
									const std::vector<Eigen::Vector2d>& x)
	{
		if (X.size() != x.size())
			return std::numeric_limits<double>::quiet_NaN();
		if (X.empty())
			return 0.0;
		double sum = 0.0;
		for (size_t i = 0; i < X.size(); ++i)
			sum += ((P * X[i].homogeneous()).hnormalized() - x[i]).norm();
		return sum / double(X.size());
	}

	double computeReprojectionError(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
									const std::vector<Eigen::Vector3d>& t, const std::vector<Eigen::Vector3d>& markers,
									const std::vector<std::vector<Eigen::Vector2d>>& observations,
									const Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>& visibility)
	{
		double sum = 0.0;
		size_t count = 0;
		const size_t frames = std::min({R.size(), t.size(), observations.size(), size_t(visibility.rows())});
		const size_t numMarkers = std::min(markers.size(), size_t(visibility.cols()));
		for (size_t f = 0; f < frames; ++f)
		{
			size_t m = 0;
			for (size_t k = 0; k < numMarkers && m < observations[f].size(); ++k)
			{
				if (!visibility(Eigen::Index(f), Eigen::Index(k)))
					continue;
				const Eigen::Vector3d projected = K * (R[f] * markers[k] + t[f]);
				sum += (projected.hnormalized() - observations[f][m]).norm();
				++m;
				++count;
			}
		}
		return count ? sum / double(count) : 0.0;
	}

	bool computeHomography2D(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to,
							 Eigen::Matrix3d& H)
	{
		if (from.size() != to.size() || from.size() < 4)
			return false;
		const Eigen::Matrix3d Tf = normalisingTransform<2>(from);
		const Eigen::Matrix3d Tt = normalisingTransform<2>(to);
		const int n = int(from.size());
		Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2 * n, 9);
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Vector3d a = Tf * from[i].homogeneous();
			const Eigen::Vector3d b = Tt * to[i].homogeneous();
			A.block<1, 3>(2 * i, 0) = a.transpose();
			A.block<1, 3>(2 * i, 6) = -b.x() * a.transpose();
			A.block<1, 3>(2 * i + 1, 3) = a.transpose();
			A.block<1, 3>(2 * i + 1, 6) = -b.y() * a.transpose();
		}
		if (!A.allFinite())
			return false;
		Eigen::VectorXd v;
		if (!nullVector(A, v))
			return false;
		Eigen::Matrix3d Hn;
		Hn << v.segment<3>(0).transpose(), v.segment<3>(3).transpose(), v.segment<3>(6).transpose();
		Eigen::Matrix3d result = Tt.inverse() * Hn * Tf;
		if (std::abs(result(2, 2)) > 1e-12 * result.norm())
			result /= result(2, 2);
		else
			result /= result.norm();
		H = result;
		return true;
	}
}
